#pragma once
// Reading a whole file for an answer of the local server or the page text.

#include <filesystem>
#include <optional>
#include <string>

namespace ky::webdesk {

// The bytes of the regular file at `path`; nothing when no such file exists (missing, a folder,
// a device). Throws ky::OsError when the file exists but cannot be opened or read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace ky::webdesk
