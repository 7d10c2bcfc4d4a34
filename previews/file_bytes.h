#pragma once
// Reading a local picture file into memory for decoding.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <vector>

namespace ky::imaging {

// At most `limit` bytes from the start of the file (the whole file when it is shorter). The file
// is closed on every path. Throws ky::OsError with the file system's error (e.g. ENOENT).
std::vector<std::uint8_t> read_file_start(const std::filesystem::path& path,
                                          std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace ky::imaging
