/*
 * Calls write repeatedly, dropping from the front of the view what each call accepted, until
 * nothing is left; empty data makes no system call.
 */
#include "core/write_all.h"

#include <unistd.h>

#include <cerrno>

#include "core/error.h"

namespace ky {

void write_all(int fd, std::string_view data, const std::filesystem::path& path) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno("Could not write " + path.string());
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace ky
