/*
 * Splits phone paths into name and extension, and builds, classifies and hashes the dated record
 * of a media file.
 */
#include "media/media_item.h"

#include <functional>

namespace ky::photo_catalog {

const std::set<std::string> PHOTO_EXT = {".jpg", ".jpeg", ".heic", ".heif", ".png", ".raw", ".dng"};

std::string_view final_component(std::string_view path) {
    const auto separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::string_view extension(std::string_view path) {
    // Looking only at the final component keeps folder dots out: "a.b/IMG" has no extension, while
    // "a.b/IMG.x.HEIC" gives ".HEIC".
    const std::string_view name = final_component(path);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    // A name made only of leading dots up to this one (".heic", "..heic") has no extension.
    if (name.find_first_not_of('.') >= dot) return {};
    return name.substr(dot);
}

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        // Bytes outside A to Z pass unchanged, so UTF-8 sequences in a name stay intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

MediaItem MediaItem::from_stat(std::string path, std::int64_t size, const FileInfo* stat) {
    // resolve_date only views the path, so it has to run before the path is moved into the item.
    auto [date, source] = resolve_date(path, stat);
    return MediaItem(std::move(path), size, date, std::move(source));
}

bool MediaItem::is_photo() const { return PHOTO_EXT.contains(lower_ascii(extension(path_))); }

std::optional<std::pair<int, int>> MediaItem::month() const {
    if (!file_date_) return std::nullopt;
    return std::pair<int, int>(static_cast<int>(file_date_->year()),
                               static_cast<int>(static_cast<unsigned>(file_date_->month())));
}

}  // namespace ky::photo_catalog

std::size_t std::hash<ky::photo_catalog::MediaItem>::operator()(
    const ky::photo_catalog::MediaItem& item) const noexcept {
    std::size_t seed = std::hash<std::string>{}(item.path());
    // The seed is shifted into each step, so the order of the calls counts. The fields mixed are
    // those operator== compares; a field added to one must not break the rule that equal items
    // hash equally.
    auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::int64_t>{}(item.size()));
    if (const auto& date = item.file_date()) {
        mix(std::hash<int>{}(static_cast<int>(date->year())));
        mix(static_cast<unsigned>(date->month()));
        mix(static_cast<unsigned>(date->day()));
    } else {
        // A fixed value stands in for the missing date, so equal undated items still hash alike.
        mix(0x5bd1e995);
    }
    mix(std::hash<std::string>{}(item.date_source()));
    return seed;
}
