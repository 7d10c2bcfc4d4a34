/*
 * Finds out whether a usbmuxd socket accepts connections by opening one and dropping it without
 * sending anything. The address text decides the route: a Unix socket path goes to connect_unix,
 * other text to connect_tcp, and both end in connect_once, which hands an unfinished connect to
 * finish_connect. One deadline, fixed at the start, is passed down the whole chain. The separate
 * result for a missing socket file lets service_reachable ask whether usbmuxd is installed
 * instead.
 */
#include "watch/apple_service.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/unique_fd.h"
#include "device/usbmux_presence.h"

namespace ky::device_watch {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

Deadline deadline_after(double seconds) {
    // NaN, infinity, zero and negative values become 0, and the cap of 86400 seconds keeps the
    // cast to clock ticks from overflowing. With 0 a connect that completes at once still counts,
    // because only finish_connect looks at the deadline.
    const double bounded = std::isfinite(seconds) && seconds > 0 ? std::min(seconds, 86400.0) : 0.0;
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(bounded));
}

// Waits until a non-blocking connect in progress ends; true when it succeeded before the deadline.
bool finish_connect(int fd, Deadline deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        // The loop works out the time left again, so repeated signals cannot stretch the wait past
        // the deadline.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        int error = 0;
        socklen_t length = sizeof error;
        // poll also reports a refused connection as ready, so only SO_ERROR tells success from
        // failure.
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
}

// Outcome of one connection attempt.
enum class Reached { yes, no, absent };

Reached connect_once(int family, const sockaddr* address, socklen_t length, Deadline deadline) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return Reached::no;
    if (::connect(fd.get(), address, length) == 0) return Reached::yes;
    switch (errno) {
        case EINPROGRESS:
        // An interrupted connect carries on in the background, so it is waited for just like one
        // in progress.
        case EINTR:
            return finish_connect(fd.get(), deadline) ? Reached::yes : Reached::no;
        // A listener whose queue of pending connections is full is running, only busy.
        case EAGAIN:
            return family == AF_UNIX ? Reached::yes : Reached::no;
        case ENOENT:
            return Reached::absent;
        default:
            return Reached::no;
    }
}

Reached connect_unix(const std::string& path, Deadline deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct supplies the closing NUL only if one byte stays free: with the 108 bytes
    // Linux has here, 107 fit and 108 are refused.
    if (path.empty() || path.size() >= sizeof address.sun_path) return Reached::no;
    std::memcpy(address.sun_path, path.data(), path.size());
    return connect_once(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address, deadline);
}

// "host:port" as libusbmuxd reads it: the port after the last colon; brackets around an IPv6
// host are removed.
Reached connect_tcp(std::string_view value, Deadline deadline) {
    const auto colon = value.rfind(':');
    std::string host(value.substr(0, colon));
    const std::string port(value.substr(colon + 1));
    // "[::1]:27015" arrives here as host "[::1]" and port "27015"; getaddrinfo wants the host as
    // "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return Reached::no;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        // A host may resolve to several addresses. The first that answers settles it, and a slow
        // one uses up the time of those after it.
        if (connect_once(entry->ai_family, entry->ai_addr, entry->ai_addrlen, deadline) == Reached::yes)
            return Reached::yes;
    }
    return Reached::no;
}

}  // namespace

bool service_reachable(const char* socket_address, double timeout,
                       const std::function<bool()>& usbmuxd_installed) {
    const Deadline deadline = deadline_after(timeout);
    const auto path = device_link::usbmux_socket_path(socket_address);
    if (!path) return connect_tcp(socket_address, deadline) == Reached::yes;
    switch (connect_unix(*path, deadline)) {
        case Reached::yes:
            return true;
        // udev starts usbmuxd when a phone is plugged in; until then there is no socket.
        case Reached::absent:
            return usbmuxd_installed && usbmuxd_installed();
        case Reached::no:
            return false;
    }
    return false;
}

bool apple_service_running(double timeout) {
    return service_reachable(std::getenv("USBMUXD_SOCKET_ADDRESS"), timeout, device_link::usbmuxd_installed);
}

}  // namespace ky::device_watch
