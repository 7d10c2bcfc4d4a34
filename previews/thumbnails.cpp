/*
 * Previews a local photo through two gates: load_thumbnail looks up the path's lower-cased
 * extension before it reads anything, then lets the decoder accept only the listed formats.
 */
#include "previews/thumbnails.h"

#include <algorithm>
#include <cctype>

#include "previews/file_bytes.h"

namespace ky::thumbnails {

const std::set<std::string> LIGHTBOX_EXTENSIONS = {".jpg", ".jpeg", ".png", ".heic", ".heif"};

std::string _extension(const std::string& path) {
    const auto separator = path.find_last_of("/\\");
    std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
    const auto first = name.find_first_not_of('.');
    if (first == std::string::npos) return {};
    const auto dot = name.rfind('.');
    // For ".cover.JPG" first is 1 and the last dot 6, giving ".jpg"; for ".jpg" the only dot is at
    // 0, before first, so there is no extension.
    if (dot == std::string::npos || dot < first) return {};
    std::string extension = name.substr(dot);
    // std::tolower is undefined for negative values, hence the unsigned char for non-ASCII bytes.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

std::shared_ptr<const imaging::Image> load_thumbnail(const std::string& path, imaging::Size size) {
    if (!LIGHTBOX_EXTENSIONS.contains(_extension(path))) return nullptr;
    const auto data = imaging::read_file_start(path);
    return imaging::load_fitted(
        data, {.box = size,
               .formats = {imaging::ImageFormat::JPEG, imaging::ImageFormat::PNG, imaging::ImageFormat::HEIF},
               .max_pixels = MAX_PIXELS});
}

}  // namespace ky::thumbnails
