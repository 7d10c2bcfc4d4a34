#pragma once
// On Linux, usbmuxd is started by udev when a phone is plugged in and exits when the last one
// leaves, so with usbmuxd installed a missing socket means "no phone", not a stopped service.

#include <optional>
#include <string>

namespace ky::device_link {

// The Unix socket libusbmuxd would connect to for this USBMUXD_SOCKET_ADDRESS value (none: the
// variable is unset): "UNIX:/path" names it, a "host:port" value means TCP (nothing), and
// anything else means the default /var/run/usbmuxd.
std::optional<std::string> usbmux_socket_path(const char* socket_address);

// True when the usbmuxd program is installed (/usr/sbin/usbmuxd or /sbin/usbmuxd).
bool usbmuxd_installed();

// True when usbmuxd is installed and the socket it would create does not exist now.
bool usbmux_socket_absent();

}  // namespace ky::device_link
