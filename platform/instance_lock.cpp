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

}  // namespace ky::platform
