#pragma once
// The record of one media file on the phone and the rules that date it.
//
// An item's date comes from its file name when the name holds a valid calendar date, else from
// the phone's modification time read as a local calendar date on this PC, else it has none.
// Everything here is pure and free of shared state: any thread may call it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ky::photo_catalog {

using CalendarDate = std::chrono::year_month_day;

// A wall-clock date and time, with the offset from UTC when it is known.
struct DateTime {
    std::chrono::local_time<std::chrono::microseconds> wall;
    std::optional<std::chrono::seconds> utc_offset;
};

// One value of a phone file's information record. Our device back end gives texts and whole
// numbers (st_mtime in nanoseconds); seconds as reals, dates and date-times are taken as well so
// that the dating rule does not depend on the unit a back end chose.
using FileInfoValue =
    std::variant<std::monostate, bool, std::int64_t, double, std::string, CalendarDate, DateTime>;

// The file information record of a phone file, key by key as the back end gave it.
using FileInfo = std::map<std::string, FileInfoValue>;

// (phone path, size in bytes): what the transfer engine copies.
using TransferItem = std::pair<std::string, std::int64_t>;

inline const std::string FILENAME_SOURCE = "Filename";
inline const std::string MODIFIED_SOURCE = "Device modified (PC local time)";
inline const std::string UNKNOWN_SOURCE = "Unknown date";

// Photo extensions, lower case with the dot.
extern const std::set<std::string> PHOTO_EXT;

// The text after the last "/" or "\" (the whole text when there is none).
std::string_view final_component(std::string_view path);

// The extension of the final component, dot included, as os.path.splitext finds it: empty when
// the last dot is not in the final component or only dots precede it there.
std::string_view extension(std::string_view path);

// ASCII lower case; the extension sets hold ASCII only, so this is the whole case rule.
std::string lower_ascii(std::string_view text);

// The first valid calendar date found in the final component of the path, or none.
std::optional<CalendarDate> filename_date(std::string_view path);

// The local calendar date of the modification time `value`, or none when it is unusable.
std::optional<CalendarDate> modified_date(const FileInfoValue& value);
// The same for the st_mtime of a record (none for no record, an empty one or a missing key).
std::optional<CalendarDate> modified_date(const FileInfo* stat);

// (date or none, source text): the file-name date, else the modification date, else none.
std::pair<std::optional<CalendarDate>, std::string> resolve_date(std::string_view path,
                                                                 const FileInfo* stat = nullptr);

class MediaItem {
public:
    MediaItem(std::string path, std::int64_t size, std::optional<CalendarDate> file_date = std::nullopt,
              std::string date_source = UNKNOWN_SOURCE)
        : path_(std::move(path)),
          size_(size),
          file_date_(file_date),
          date_source_(std::move(date_source)) {}

    // Dates the item by resolve_date.
    static MediaItem from_stat(std::string path, std::int64_t size, const FileInfo* stat = nullptr);

    const std::string& path() const { return path_; }
    std::int64_t size() const { return size_; }
    const std::optional<CalendarDate>& file_date() const { return file_date_; }
    const std::string& date_source() const { return date_source_; }

    // True when the lower-cased extension of the path is a photo extension; every item that is
    // not a photo counts as a video.
    bool is_photo() const;
    // (year, month) of the date, or none.
    std::optional<std::pair<int, int>> month() const;

    bool operator==(const MediaItem&) const = default;

private:
    std::string path_;
    std::int64_t size_;
    std::optional<CalendarDate> file_date_;
    std::string date_source_;
};

}  // namespace ky::photo_catalog

template <>
struct std::hash<ky::photo_catalog::MediaItem> {
    std::size_t operator()(const ky::photo_catalog::MediaItem& item) const noexcept;
};
