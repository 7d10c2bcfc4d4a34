#pragma once
// thumbs: JPEG thumbnails and previews for the web interface. Here the free functions and the
// bounds the interface and the thumbnail service share; the service lives beside them.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/bridge_types.h"

namespace ky::thumbs {

// Bounds in pixels (both sides): the library grid's thumbnails and the large view's images.
inline constexpr int SMALL = 360;
inline constexpr int LARGE = 1600;
// The most bytes read of one original, local or on the phone.
inline constexpr std::int64_t _MAX_ORIGINAL = 67108864;
// The largest single read request made to the phone.
inline constexpr std::int64_t READ_CHUNK = 1048576;
// The bound local_preview uses when the caller gives none.
inline constexpr int LOCAL_PREVIEW_SIZE = 900;
// Pictures whose header claims more pixels than this are refused.
inline constexpr std::uint64_t MAX_PIXELS = 178956970;

// The logger "thumbs".
inline constexpr const char* LOGGER = "thumbs";

using Bytes = std::vector<std::uint8_t>;

// The encoder quality for a bound: 82 up to SMALL, else 88.
int jpeg_quality(int size);

// A JPEG of the picture in `data` (JPEG, PNG, HEIF/HEIC or TIFF/DNG, told from the content),
// upright, RGB, fitting in size x size, never enlarged, with no EXIF block or colour profile.
// Safe on any thread. Throws imaging::ImageError when the data cannot be decoded or encoded
// (unrecognised, cut off, over the pixel limit, HEIF without a decoder).
Bytes make_jpeg(std::span<const std::uint8_t> data, int size);
Bytes make_jpeg(std::string_view data, int size);

// The first `limit` bytes of a phone file (all of it when shorter), read in requests of at most
// READ_CHUNK. The file is closed exactly once on every path after it opened; the service's errors
// pass unchanged (an error of the close replaces the read's). Call from the thread that owns the
// service.
Bytes _read(phone_bridge::AfcConnection& service, const std::string& path, std::int64_t limit);

// Makes HEIF decoding available to the whole process (libvips's HEIF module), quietly doing
// nothing when it cannot. Safe to repeat from any thread.
void _register_heif();

// True when HEIF/HEIC pictures can be decoded.
bool heic_ok();

// Whether a preview may be made from the picture's own stored thumbnail (a HEIC's) instead of the
// picture: far less to decode, for a preview shown small.
enum class StoredThumbnail { ignore, prefer };

// A JPEG preview of a local file: make_jpeg of at most its first _MAX_ORIGINAL bytes, or of its
// stored thumbnail when `stored` is prefer and it has one. Registers HEIF first. Throws
// ky::OsError with the file system's error, or imaging::ImageError.
Bytes local_preview(const std::filesystem::path& path, int size = LOCAL_PREVIEW_SIZE,
                    StoredThumbnail stored = StoredThumbnail::ignore);

}  // namespace ky::thumbs
