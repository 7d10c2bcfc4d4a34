/*
 * Reads either end of a socket from the kernel and gives it as IP text and a host-order port; a
 * failure yields a default SocketAddress, not an exception.
 */
#include "webdesk/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ky::webdesk {
namespace {

SocketAddress address_of(int fd, bool peer) {
    // Big enough for either family, which is known only after the call.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    SocketAddress found;
    if (got != 0) return found;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) found.ip = text;
        // The port arrives in network byte order: bytes 0x1F 0x90 become 8080.
        found.port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        // IPv4 traffic on a dual-stack socket also lands here, its text starting "::ffff:".
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) found.ip = text;
        found.port = ntohs(v6.sin6_port);
    }
    // Any other family, such as a Unix socket, leaves `found` as constructed.
    return found;
}

}  // namespace

SocketAddress peer_address(int fd) { return address_of(fd, true); }
SocketAddress local_address(int fd) { return address_of(fd, false); }

}  // namespace ky::webdesk
