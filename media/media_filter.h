#pragma once
// _MediaFilter: a predicate on media type, year and month that the scan accepts as its filter,
// and make_filter, which checks the user's choices before building one.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "media/media_names.h"

namespace ky::dcim_scan {

class _MediaFilter {
public:
    // Stores the values unchecked; kind "photos" or "videos" selects a media type, any other
    // kind selects none.
    _MediaFilter(std::optional<int> year, std::optional<int> month, std::string kind)
        : year_(year), month_(month), kind_(std::move(kind)), has_date_filter_(year || month) {}

    // True when the file passes: its name has the chosen type, and its date (file name first,
    // then the local modification date of `stat`) has the chosen year and month. An undated
    // file fails every date filter.
    bool matches(std::string_view path, const FileInfo* stat = nullptr) const;
    bool operator()(std::string_view path) const { return matches(path); }

    const std::optional<int>& year() const { return year_; }
    const std::optional<int>& month() const { return month_; }
    const std::string& kind() const { return kind_; }
    // True when a year or a month is chosen.
    bool has_date_filter() const { return has_date_filter_; }

private:
    std::optional<int> year_;
    std::optional<int> month_;
    std::string kind_;
    bool has_date_filter_;
};

// Throws std::invalid_argument "Choose a valid four-digit year." (year outside 1 to 9999),
// "Choose a month between 1 and 12." or "Media type must be all, photos, or videos."; the kind
// is lower-cased, and none or empty means "all".
_MediaFilter make_filter(std::optional<long long> year, std::optional<long long> month,
                         std::optional<std::string_view> kind);
// A truth value is no year or month: refused when the program is built.
template <class Year, class Month, class Kind>
    requires(std::same_as<Year, bool> || std::same_as<Month, bool>)
_MediaFilter make_filter(Year, Month, Kind) = delete;

}  // namespace ky::dcim_scan
