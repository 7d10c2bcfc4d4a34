/*
 * Carries a wake-up between processes as one-byte datagrams over a Unix socket bound at a path.
 * The receiver binds the path and blocks in recv; the sender holds an unbound socket and names the
 * path anew on each send, so it can be opened before a receiver exists. The byte's value is never
 * read, only its arrival counts.
 */
#include "platform/show_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"

namespace ky::platform {
namespace {

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The path must leave room for its terminating NUL: on Linux, where sun_path holds 108 bytes,
    // 107 characters fit and 108 are refused rather than cut short into another name.
    if (text.empty() || text.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

UniqueFd datagram_socket() {
    return UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

}  // namespace

std::optional<ShowReceiver> ShowReceiver::bind(const std::filesystem::path& path) {
    const auto address = address_of(path);
    if (!address) return std::nullopt;
    UniqueFd fd = datagram_socket();
    if (!fd) return std::nullopt;
    ::unlink(path.c_str());
    // Binding onto an existing file fails with EADDRINUSE even when its socket is dead, hence the
    // unlink before this.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
        return std::nullopt;
    return ShowReceiver(std::move(fd));
}

void ShowReceiver::wait() {
    char byte = 0;
    for (;;) {
        if (::recv(fd_.get(), &byte, sizeof(byte), 0) >= 0) break;
        if (errno != EINTR) throw OsError::from_errno("Could not receive a show request");
    }
    // Whatever else is already queued belongs to the same wake-up.
    for (;;) {
        // Each pass drops one datagram: with three queued, the blocking recv took one, this loop
        // takes two, and EAGAIN then ends it.
        if (::recv(fd_.get(), &byte, sizeof(byte), MSG_DONTWAIT) >= 0) continue;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        throw OsError::from_errno("Could not receive a show request");
    }
}

std::optional<ShowSender> ShowSender::open(const std::filesystem::path& path) {
    if (!address_of(path)) return std::nullopt;
    UniqueFd fd = datagram_socket();
    if (!fd) return std::nullopt;
    return ShowSender(std::move(fd), path);
}

int ShowSender::signal() const noexcept {
    const auto address = address_of(path_);
    if (!address) return ENAMETOOLONG;
    const char byte = 1;
    // MSG_DONTWAIT: a receiver whose queue is full already has a wake-up pending.
    if (::sendto(fd_.get(), &byte, sizeof(byte), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) < 0)
        return errno;
    return 0;
}

}  // namespace ky::platform
