#pragma once
// The local folder a simulated phone serves as its file system: phone paths mapped below the
// folder (never above it), and file information in AFC's terms.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/simphone/fd.h"

namespace ky::simphone {

// Nanoseconds since 1970 as a phone sends them: a file dated after 2262-04-11 needs more than 64 bits.
using Nanoseconds = __int128;

struct MediaInfo {
    std::string ifmt;  // "S_IFREG", "S_IFDIR", "S_IFLNK", ...
    uint64_t size = 0;
    uint64_t nlink = 1;
    Nanoseconds mtime_ns = 0;
    Nanoseconds birthtime_ns = 0;
    std::string link_target;
};

// The decimal text of a time in nanoseconds.
std::string decimal_text(Nanoseconds value);

// The local path of a phone path, or none when it has a ".." part (it could leave the folder).
std::optional<std::filesystem::path> local_path(const std::filesystem::path& root, const std::string& phone_path);
// The phone path in one canonical form ("/DCIM/100APPLE"), for matching fault paths.
std::string canonical_phone_path(const std::string& phone_path);

// Information about the entry itself (links are not followed), or none when it does not exist.
std::optional<MediaInfo> media_info(const std::filesystem::path& local);

// Names in a folder, sorted, without "." and ".."; none when it is not a readable folder.
std::optional<std::vector<std::string>> list_folder(const std::filesystem::path& local);

// Opens an entry for reading without blocking, following a link only when its target stays inside
// `root`. Empty when it cannot be opened. The caller checks that it is a regular file.
Fd open_inside(const std::filesystem::path& root, const std::filesystem::path& local);

}  // namespace ky::simphone
