#pragma once
// Turns a HEIC/HEIF photo already saved in the destination into a verified JPEG beside it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ky::pull_engine {

using LogCallback = std::function<void(const std::string&)>;

// Returns the published JPEG's path, or nothing when `src_path` is not a .heic/.heif file (then
// nothing is touched). The JPEG is written through an exclusively created temporary file in the
// target's folder, synced, decoded again in full to verify it, and published without overwriting.
// `output_path` empty: a free name beside the source ("IMG_0001.jpg", "IMG_0001 (1).jpg", ...).
// Throws: ky::Error "HEIC conversion is unavailable. ..." without a HEIF decoder; the decoder's or
// encoder's error; ky::OsError (EEXIST) "The JPEG output already exists: <path>"; publishing and
// file errors unchanged. No temporary file is left behind on failure.
// Safe to call from several threads at once for different files.
std::optional<std::filesystem::path> _maybe_convert_heic_to_jpeg(const std::filesystem::path& src_path,
                                                                 const LogCallback& log_callback = {},
                                                                 bool delete_original = false,
                                                                 const std::filesystem::path& output_path = {});

}  // namespace ky::pull_engine
