// The page calls that reach outside the program: start at login, and opening the destination
// folder, the last receipt, the log, Apple's setup page and the help page with the desktop's
// default application for each.
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/error.h"
#include "core/log.h"
#include "webdesk/py_value.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {

Value WebDesk::set_launch_at_login(bool enabled) {
    try {
        // The answer is read back from the autostart folder, so the page shows what really holds.
        return Value{{"ok", true}, {"value", neighbours.window_seams.set_launch_at_login(enabled)}};
    } catch (const OsError& error) {
        return Value{{"ok", false}, {"message", std::string("Linux didn't allow that: ") + error.what()}};
    }
}

bool WebDesk::open_path(const std::string& which) {
    const std::string dest = py_value::str(settings["dest"]);
    std::string report;
    {
        // A transfer's end replaces the result from another thread.
        std::lock_guard lock(_lock);
        if (result.is_object() && result.contains("report") && result["report"].is_string())
            report = result["report"].get<std::string>();
    }
    const std::optional<std::filesystem::path> log_path = neighbours.get_log_path();

    std::string target;
    if (which == "dest") target = dest;
    else if (which == "report") target = report;
    else if (which == "log" && log_path) target = log_path->string();
    if (target.empty()) return false;

    try {
        if (which == "dest") std::filesystem::create_directories(target);
        neighbours.window_seams.launch_uri(platform::file_uri(target));
        return true;
    } catch (const std::exception&) {
        log_exception(*log(), spdlog::level::err, "Could not open " + target, std::current_exception());
        return false;
    }
}

bool WebDesk::open_link(const std::string& which) {
    if (which == "apple_devices") {
        // Apple's app is a Windows Store app, which cannot exist here: the setup page opens
        // instead, and the watch looks again at once in case the phone's software was just set up.
        neighbours.window_seams.open_apple_devices_download();
        monitor->refresh();
        return true;
    }
    if (which == "help") {
        try {
            neighbours.window_seams.launch_uri(HELP_URL());
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    return false;
}

}  // namespace ky::webdesk
