/*
 * Turns start at login on and off by writing or deleting one desktop entry, whose command is built
 * from the path of the executable now running. Switching on needs that path, while switching off
 * needs only the entry's location.
 */
#include "app/desktop/launch_at_login.h"

#include <system_error>

#include "app/data_paths.h"
#include "core/error.h"
#include "platform/autostart_entry.h"

namespace fs = std::filesystem;

namespace ky::desktop {

fs::path autostart_file() {
    return data_paths::config_home() / "autostart" / (std::string(RUN_NAME) + ".desktop");
}

std::string launch_command() {
    std::error_code ec;
    // The kernel keeps this link pointing at the running executable, so the result depends neither
    // on argv[0] nor on the working directory.
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw OsError(ec.value(), "Could not find the running program: " + ec.message());
    return platform::desktop_exec_quote(program.string()) + " --background";
}

bool launch_at_login() {
    try {
        std::error_code ec;
        return fs::exists(autostart_file(), ec);
    } catch (const std::exception&) {
        return false;  // no home folder to look in
    }
}

bool set_launch_at_login(bool enabled) {
    const fs::path file = autostart_file();
    if (enabled) {
        platform::write_autostart_entry(file, RUN_NAME, launch_command());
    } else {
        std::error_code ec;
        fs::remove(file, ec);  // false without error when there was nothing to remove
        if (ec) throw OsError(ec.value(), "Could not remove " + file.string() + ": " + ec.message());
    }
    return launch_at_login();
}

}  // namespace ky::desktop
