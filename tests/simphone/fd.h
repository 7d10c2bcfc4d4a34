#pragma once
// Owned file descriptors and the few socket helpers every part of the simulated phone uses.
// Every descriptor is opened close-on-exec; sends never raise SIGPIPE.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/unique_fd.h"

namespace ky::simphone {

// One owned descriptor; closed when the object dies.
using Fd = UniqueFd;

// A listening Unix stream socket at `path` (an old socket file there is replaced).
Fd listen_unix(const std::filesystem::path& path);
// A listening TCP socket on an IPv4 address and port. Throws OsError with EADDRINUSE when taken.
Fd listen_tcp(const std::string& ipv4_address, uint16_t port);
// A connected Unix stream socket.
Fd connect_unix(const std::filesystem::path& path);
// accept4 with SOCK_CLOEXEC; returns an empty Fd when the listener has nothing (EAGAIN) or was shut down.
Fd accept_connection(int listener);

// Sends everything (MSG_NOSIGNAL). Returns false when the peer is gone.
bool send_all(int fd, const void* data, size_t size, int flags = 0);
// Reads exactly `size` bytes. Returns false on end of stream or error before that.
bool recv_exact(int fd, void* data, size_t size);

// Blocks SIGPIPE on the calling thread, so that a write into a closed socket by a library that
// uses plain write() (OpenSSL, sendfile) fails with EPIPE instead of killing the process.
void block_sigpipe_on_this_thread();

}  // namespace ky::simphone
