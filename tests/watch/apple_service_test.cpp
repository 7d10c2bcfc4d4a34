// The device service check against real sockets in a temporary folder and on the loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>

#include "core/unique_fd.h"
#include "tests/support/temp_dir.h"
#include "watch/apple_service.h"

namespace ky::device_watch {
namespace {

// Nothing accepts on this socket: a client's connect already succeeds once the connection is in
// the listen queue, so a test needs no server thread. The socket listens only as long as the
// returned descriptor is kept.
UniqueFd listening_unix_socket(const std::filesystem::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the limit of one byte less than the array keep the path terminated. A
    // longer path would be cut short here without an error.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
}

// A loopback TCP socket on a free port, listening or only bound; returns its port too.
std::pair<UniqueFd, int> loopback_socket(bool listening) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The port in the address was zero, so bind() let the system choose one; getsockname() writes
    // the chosen port back, in network byte order.
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    if (listening) {
        EXPECT_EQ(::listen(fd.get(), 4), 0);
    }
    return {std::move(fd), ntohs(address.sin_port)};
}

TEST(DeviceWatchServiceCheck, TrueForAListeningSocketAtTheAddressInTheEnvironment) {
    testing::TempDir dir;
    const auto listener = listening_unix_socket(dir / "usbmuxd.sock");
    testing::ScopedEnv address("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir / "usbmuxd.sock").string()).c_str());
    EXPECT_TRUE(apple_service_running());
}

TEST(DeviceWatchServiceCheck, UnixSocketPaths) {
    testing::TempDir dir;
    const auto listener = listening_unix_socket(dir / "listening.sock");
    std::ofstream(dir / "file") << "not a socket";
    {
        // Bound, then closed: the name stays, nobody listens.
        const auto closed = listening_unix_socket(dir / "closed.sock");
    }
    // Neither lambda captures anything, so both convert to a plain function pointer, which lets
    // the conditional in the loop pick one of two different types.
    const auto installed = [] { return true; };
    const auto not_installed = [] { return false; };
    // In these rows the installed answer decides only where no socket file exists. The first row
    // is running although nothing is installed, and the second and third are not although it is.
    const struct {
        std::string name;
        std::string path;
        bool installed;
        bool running;
    } cases[] = {
        {"listening socket", "listening.sock", false, true},
        {"regular file", "file", true, false},
        {"socket nobody listens on", "closed.sock", true, false},
        {"missing socket, usbmuxd installed", "missing.sock", true, true},
        {"missing socket, no usbmuxd", "missing.sock", false, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string address = "UNIX:" + (dir / row.path).string();
        EXPECT_EQ(service_reachable(address.c_str(), 2.5, row.installed ? installed : not_installed), row.running);
    }
}

TEST(DeviceWatchServiceCheck, TcpAddresses) {
    const auto [listener, open_port] = loopback_socket(true);
    // Bound but not listening, this port refuses connections, and holding it keeps other programs
    // from taking it during the test.
    const auto [bound, closed_port] = loopback_socket(false);
    const auto installed = [] { return true; };
    EXPECT_TRUE(service_reachable(("127.0.0.1:" + std::to_string(open_port)).c_str(), 2.5, installed));
    EXPECT_FALSE(service_reachable(("127.0.0.1:" + std::to_string(closed_port)).c_str(), 2.5, installed));
}

}  // namespace
}  // namespace ky::device_watch
