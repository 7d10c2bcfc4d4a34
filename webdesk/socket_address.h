#pragma once
// The two ends of a TCP connection of the local server, as text.

#include <string>

namespace ky::webdesk {

struct SocketAddress {
    std::string ip;  // "127.0.0.1", "::1"; empty when the system could not say
    int port = 0;
};

// The client's end (peer) or ours (local) of the connected socket `fd`.
SocketAddress peer_address(int fd);
SocketAddress local_address(int fd);

}  // namespace ky::webdesk
