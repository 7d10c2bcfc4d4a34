#pragma once
// Writing a whole buffer to a file descriptor, such as a UniqueFd holds.

#include <filesystem>
#include <string_view>

namespace ky {

// Writes every byte of `data` to `fd`, writing on after a short write and again after a signal
// interrupted one. Throws ky::OsError "Could not write <path>: <system's message>".
void write_all(int fd, std::string_view data, const std::filesystem::path& path);

}  // namespace ky
