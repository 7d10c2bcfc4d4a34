#pragma once
// The scan's own tests on bare file names: media, photo or video, and the (year, month) of a
// name or of a file information record. The date rules themselves are photo_catalog's.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "media/media_item.h"

namespace ky::dcim_scan {

using photo_catalog::FileInfo;

extern const std::set<std::string> PHOTO_EXT;
extern const std::set<std::string> VIDEO_EXT;
// Every photo and video suffix, in ascending text order.
extern const std::array<std::string_view, 13> MEDIA_EXT;

// (year, month), or (none, none) when nothing is known.
using YearMonth = std::pair<std::optional<int>, std::optional<int>>;

// True when the lower-cased name ends with a media suffix (so the bare name ".mov" is media).
bool _is_media(std::string_view name);
// True when the name's lower-cased extension is a photo or a video extension.
bool _is_photo(std::string_view name);
bool _is_video(std::string_view name);

// (year, month) of the date in the file name.
YearMonth _guess_ym_from_name(std::string_view name);
// (year, month) of the local modification date in the record.
YearMonth _file_date(const FileInfo* stat);

}  // namespace ky::dcim_scan
