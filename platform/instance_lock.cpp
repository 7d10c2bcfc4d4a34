/*
 * Takes or probes a flock without waiting: try_acquire keeps the locked descriptor inside the
 * returned object, while is_held lets its own go on return.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace ky::platform {

InstanceLock InstanceLock::try_acquire(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return InstanceLock(Outcome::failed, {});
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return InstanceLock(Outcome::held_elsewhere, {});
        return InstanceLock(Outcome::failed, {});
    }
    return InstanceLock(Outcome::acquired, std::move(fd));
}

bool InstanceLock::is_held(const std::filesystem::path& path) noexcept {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return errno != ENOENT;
    // A shared lock conflicts with the holder's exclusive one but not with another probe's, so two
    // probes at once don't report each other as holders.
    while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return true;  // EWOULDBLOCK: held; anything else: cannot tell
    }
    return false;  // closing the descriptor drops the shared lock
}

}  // namespace ky::platform
