// The page calls that reach outside the program: start at login, and opening the destination
// folder, the last receipt, the log, Apple's setup page and the help page with the desktop's
// default application for each.
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/error.h"
#include "core/log.h"
#include "platform/shell_open.h"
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

Value WebDesk::open_path(const std::string& which) {
    const std::string dest = py_value::str(settings["dest"]);
    std::string report;
    std::string run_dest;
    {
        // A transfer's end replaces the result from another thread.
        std::lock_guard lock(_lock);
        if (result.is_object()) {
            if (result.contains("report") && result["report"].is_string())
                report = result["report"].get<std::string>();
            if (result.contains("dest") && result["dest"].is_string())
                run_dest = result["dest"].get<std::string>();
        }
    }
    const std::optional<std::filesystem::path> log_path = neighbours.get_log_path();

    // "run_dest" is the folder the last run wrote to, which the destination may no longer be.
    std::string target;
    if (which == "dest") target = dest;
    else if (which == "run_dest") target = run_dest;
    else if (which == "report") target = report;
    else if (which == "log" && log_path) target = log_path->string();
    if (target.empty()) return false;

    // The reason goes to the page beside the path: the person can look for the folder themselves.
    const auto refused = [&](const std::string& reason) {
        log_exception(*log(), spdlog::level::err, "Could not open " + target, std::current_exception());
        return Value{{"ok", false}, {"path", target}, {"message", reason}};
    };
    try {
        if (which == "dest") {
            std::filesystem::create_directories(target);
        } else if (which == "run_dest") {
            // A run's folder that has gone is not made again empty: that would show nothing of
            // what the run saved.
            std::error_code error;
            const std::filesystem::file_status status = std::filesystem::status(target, error);
            if (!error && !std::filesystem::is_directory(status))
                error = std::make_error_code(std::filesystem::exists(status)
                                                 ? std::errc::not_a_directory
                                                 : std::errc::no_such_file_or_directory);
            if (error) throw std::filesystem::filesystem_error("Could not open the folder", target, error);
        }
        neighbours.window_seams.launch_uri(platform::file_uri(target));
        return true;
    } catch (const std::filesystem::filesystem_error& error) {
        return refused(error.code().message());
    } catch (const platform::LaunchRefused& error) {
        return refused(error.gio_message());
    } catch (const std::exception& error) {
        return refused(error.what());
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
