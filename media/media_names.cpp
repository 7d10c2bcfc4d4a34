/*
 * Classifies file names as media, photo or video, and reduces the dates found by photo_catalog to
 * year and month pairs.
 */
#include "media/media_names.h"

namespace ky::dcim_scan {
namespace {

YearMonth year_month(const std::optional<photo_catalog::CalendarDate>& date) {
    // Both parts are set or both are empty, so a caller may test the first alone.
    if (!date) return {std::nullopt, std::nullopt};
    return {static_cast<int>(date->year()), static_cast<int>(static_cast<unsigned>(date->month()))};
}

}  // namespace

// MediaItem::is_photo reads photo_catalog's own set and _is_media reads MEDIA_EXT, so a new photo
// extension belongs in all three places.
const std::set<std::string> PHOTO_EXT = {".jpg", ".jpeg", ".heic", ".heif", ".png", ".raw", ".dng"};
const std::set<std::string> VIDEO_EXT = {".mov", ".mp4", ".avi", ".hevc", ".m4v", ".3gp"};
const std::array<std::string_view, 13> MEDIA_EXT = {".3gp",  ".avi", ".dng", ".heic", ".heif", ".hevc", ".jpeg",
                                                    ".jpg",  ".m4v", ".mov", ".mp4",  ".png",  ".raw"};

bool _is_media(std::string_view name) {
    const std::string lowered = photo_catalog::lower_ascii(name);
    // This compares endings, not extensions: ".mov" passes here, yet _is_video refuses it because
    // extension finds none.
    for (std::string_view suffix : MEDIA_EXT) {
        if (lowered.ends_with(suffix)) return true;
    }
    return false;
}

bool _is_photo(std::string_view name) {
    return PHOTO_EXT.contains(photo_catalog::lower_ascii(photo_catalog::extension(name)));
}

bool _is_video(std::string_view name) {
    return VIDEO_EXT.contains(photo_catalog::lower_ascii(photo_catalog::extension(name)));
}

YearMonth _guess_ym_from_name(std::string_view name) { return year_month(photo_catalog::filename_date(name)); }

YearMonth _file_date(const FileInfo* stat) { return year_month(photo_catalog::modified_date(stat)); }

}  // namespace ky::dcim_scan
