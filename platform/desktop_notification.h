#pragma once
// Desktop notifications (org.freedesktop.Notifications on the session bus).

#include <cstdint>
#include <string>

namespace ky::platform {

struct Notification {
    std::string app_name;
    std::string title;
    std::string text;
    std::string icon = "dialog-information";  // an icon name of the freedesktop naming rules
    int timeout_ms = 6000;                    // how long the server shows it
};

// Sends the notification and returns the server's id for it. Waits at most `call_timeout_ms` for
// the server's answer. Throws ky::Error when there is no session bus or no notification server,
// or it refuses. Any thread (it uses the shared session bus connection).
std::uint32_t show_notification(const Notification& notification, int call_timeout_ms = 5000);

}  // namespace ky::platform
