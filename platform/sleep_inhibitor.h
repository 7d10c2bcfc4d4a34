#pragma once
// logind inhibitor locks: while the returned descriptor stays open, logind holds back the
// operations named in `what` (for example "sleep:idle"); closing it lifts the lock.

#include <string>

#include "core/unique_fd.h"

namespace ky::platform {

struct InhibitRequest {
    std::string what;  // colon-separated: "sleep", "idle", "shutdown", ...
    std::string who;   // the program, as `systemd-inhibit --list` shows it
    std::string why;   // a short reason for the user
    std::string mode = "block";
};

// Calls org.freedesktop.login1.Manager.Inhibit on the system bus, over a connection of its own
// that is closed before returning (the lock lives in the descriptor, not in the connection).
// Throws ky::Error when there is no system bus, no logind, or logind refuses. Any thread.
UniqueFd inhibit(const InhibitRequest& request, int timeout_ms = 5000);

}  // namespace ky::platform
