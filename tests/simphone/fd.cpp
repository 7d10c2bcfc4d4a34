/*
 * Creates listening and connected stream sockets for Unix paths and IPv4 addresses, accepts
 * connections from them, and moves whole buffers across them. The openers put the new descriptor
 * in an Fd at once, so a throw from a later step still closes it. Setup failures throw, while the
 * accept and transfer helpers report failure through their return value, because a peer going away
 * is normal there.
 */
#include "tests/simphone/fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"

namespace ky::simphone {

namespace {

// sun_path must also hold the terminating NUL, which is why a text exactly as long as the array is
// refused. On Linux the array has 108 bytes, so 107 characters is the longest path.
sockaddr_un unix_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) throw Error("Socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

}  // namespace

Fd listen_unix(const std::filesystem::path& path) {
    const sockaddr_un address = unix_address(path);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw OsError::from_errno("socket");
    struct stat info {};
    // bind fails if the path exists, even when it is a dead socket from an earlier run. lstat
    // looks at the entry itself, so a symlink or regular file is left alone and bind reports it.
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throw OsError::from_errno("bind " + path.string());
    if (::listen(fd.get(), 128) != 0) throw OsError::from_errno("listen " + path.string());
    return fd;
}

Fd listen_tcp(const std::string& ipv4_address, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton takes dotted decimal only, so a host name such as "localhost" ends here, before a
    // socket is opened.
    if (::inet_pton(AF_INET, ipv4_address.c_str(), &address.sin_addr) != 1)
        throw Error("Not an IPv4 address: " + ipv4_address);
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw OsError::from_errno("socket");
    // Lets a restart bind the port while old connections linger in TIME_WAIT; a port with a live
    // listener still fails.
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        throw OsError::from_errno("setsockopt SO_REUSEADDR");
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throw OsError::from_errno("bind " + ipv4_address + ":" + std::to_string(port));
    if (::listen(fd.get(), 128) != 0) throw OsError::from_errno("listen");
    return fd;
}

Fd connect_unix(const std::filesystem::path& path) {
    const sockaddr_un address = unix_address(path);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw OsError::from_errno("socket");
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throw OsError::from_errno("connect " + path.string());
    return fd;
}

Fd accept_connection(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            int on = 1;
            // Only meaningful for TCP; harmless to fail on a Unix socket.
            (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            return Fd(fd);
        }
        // A signal, or a client that left before being accepted, says nothing about the listener,
        // so both cases retry.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return Fd();
    }
}

bool send_all(int fd, const void* data, size_t size, int flags) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // send may take only part of the buffer, so the loop moves on by what was taken.
        const ssize_t sent = ::send(fd, bytes, size, flags | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool recv_exact(int fd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::recv(fd, bytes, size, 0);
        if (got == 0) return false;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

void block_sigpipe_on_this_thread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // The mask belongs to the calling thread, and threads it starts afterwards inherit it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace ky::simphone
