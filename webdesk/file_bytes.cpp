/*
 * Reads a whole file through one descriptor, which is closed on every way out.
 */
#include "webdesk/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/unique_fd.h"

namespace ky::webdesk {

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a named pipe that has no writer would wait here.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw OsError::from_errno("open " + path.string());
    }
    struct stat info {};
    // Asks the open descriptor, so the check covers the very file that is read.
    if (::fstat(fd.get(), &info) != 0) throw OsError::from_errno("fstat " + path.string());
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    std::string bytes;
    // The size is only a hint; reading goes on until the end of the file.
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno("read " + path.string());
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

}  // namespace ky::webdesk
