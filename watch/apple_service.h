#pragma once
// Whether the device service (usbmuxd on Linux) can be reached: a connection to its socket is
// opened and closed at once. Runs on the caller's thread; no state.

#include <functional>

namespace ky::device_watch {

// True when usbmuxd accepts a connection within `timeout` seconds at the address that libusbmuxd
// would use (USBMUXD_SOCKET_ADDRESS "UNIX:/path" or "host:port", else /var/run/usbmuxd). udev
// starts usbmuxd only when a phone is plugged in, so with usbmuxd installed a missing socket
// also counts as running: the listing then simply shows no phone. Socket errors give false.
bool apple_service_running(double timeout = 2.5);

// The same check for a given USBMUXD_SOCKET_ADDRESS value (null: unset) and a given answer to
// "is usbmuxd installed", so that tests need not depend on the machine.
bool service_reachable(const char* socket_address, double timeout,
                       const std::function<bool()>& usbmuxd_installed);

}  // namespace ky::device_watch
