#pragma once
// thumbnails: the classic window's small previews of local photo files.

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "previews/fitted_image.h"

namespace ky::thumbnails {

// Extensions counted as previewable photos, lower case with the dot.
extern const std::set<std::string> LIGHTBOX_EXTENSIONS;

// Pictures whose header claims more pixels than this are refused.
inline constexpr std::uint64_t MAX_PIXELS = 89478485;

// The extension of a path as it is tested: from the last dot of the last component (after the
// last "/" or "\"), dots at the very start of the name not counting, in lower case; empty when
// there is none.
std::string _extension(const std::string& path);

// The photo at `path` decoded into an upright RGB image fitting in `size`, or null when its
// extension is not previewable (the file is then not touched). Only JPEG, PNG and HEIF content
// is accepted, whatever the extension says. Throws ky::OsError (file system) or
// imaging::ImageError (unrecognised, cut off, over the pixel limit). Safe on any thread.
std::shared_ptr<const imaging::Image> load_thumbnail(const std::string& path,
                                                     imaging::Size size = {166, 112});

}  // namespace ky::thumbnails
