#pragma once
// What this process holds open, read from /proc/self/fd: the tests check that files are closed
// on every way out and that every descriptor is close-on-exec.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace ky::testing {

// The descriptors of this process that are open on `path`.
inline std::vector<int> descriptors_open_on(const std::filesystem::path& path) {
    std::vector<int> found;
    std::error_code ec;
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(path, ec);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), link_ec);
        if (!link_ec && target == wanted) found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

inline bool is_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace ky::testing
