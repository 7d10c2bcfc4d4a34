#include "core/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace ky {
namespace {

enum class Recorded { not_yet, open, closed };
std::atomic<Recorded> g_standard_error{Recorded::not_yet};

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

}  // namespace

void guard_standard_streams() noexcept {
    if (g_standard_error.load() != Recorded::not_yet) return;
    const bool error_was_open = is_open(STDERR_FILENO);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (is_open(fd)) continue;
        // Not close-on-exec: the programs we start inherit the same harmless streams.
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        // The lowest free number is taken, and every lower one is open by now: it is `fd`.
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    g_standard_error.store(error_was_open ? Recorded::open : Recorded::closed);
}

bool has_standard_error() noexcept {
    switch (g_standard_error.load()) {
        case Recorded::open:
            return true;
        case Recorded::closed:
            return false;
        case Recorded::not_yet:
            break;
    }
    return is_open(STDERR_FILENO);
}

}  // namespace ky
