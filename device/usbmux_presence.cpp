/*
 * Decides whether usbmuxd is installed while its Unix socket is missing, by turning the
 * environment value into a path and looking that path up without following links.
 */
#include "device/usbmux_presence.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace ky::device_link {

std::optional<std::string> usbmux_socket_path(const char* socket_address) {
    static const std::string DEFAULT_SOCKET = "/var/run/usbmuxd";
    if (!socket_address) return DEFAULT_SOCKET;
    const std::string_view value(socket_address);
    if (value.starts_with("UNIX:")) {
        return value.size() > 5 ? std::string(value.substr(5)) : DEFAULT_SOCKET;
    }
    // A colon in first place does not count, so ":27015" means the default socket, while
    // "localhost:27015" yields port 27015 and no path.
    if (const auto colon = value.rfind(':'); colon != std::string_view::npos && colon > 0) {
        const std::string_view port = value.substr(colon + 1);
        int number = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (error == std::errc() && end == port.data() + port.size() && number >= 1 && number <= 65535) {
            return std::nullopt;  // TCP
        }
    }
    return DEFAULT_SOCKET;
}

bool usbmuxd_installed() {
    struct stat info {};
    return ::stat("/usr/sbin/usbmuxd", &info) == 0 || ::stat("/sbin/usbmuxd", &info) == 0;
}

bool usbmux_socket_absent() {
    if (!usbmuxd_installed()) return false;
    struct stat info {};
    const auto path = usbmux_socket_path(std::getenv("USBMUXD_SOCKET_ADDRESS"));
    // A TCP address gives no path and so answers false, as nothing can be looked up.
    return path && ::lstat(path->c_str(), &info) != 0;
}

}  // namespace ky::device_link
