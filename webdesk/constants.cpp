/*
 * Works out the default settings, the folders and the phase tests that the rest of the interface
 * shares. The folders and defaults sit in function-local statics, so the first caller builds them,
 * even with several threads, and later callers get a reference to the same object.
 */
#include "webdesk/constants.h"

#include <algorithm>
#include <system_error>

#include "app/data_paths.h"
#include "app/resource_folder.h"
#include "core/error.h"
#include "core/log.h"

namespace fs = std::filesystem;

namespace ky::webdesk {
// Takes the home folder as a parameter, so the result depends on nothing else.
Value _defaults(const fs::path& home) {
    return Value{
        {"theme", "dark"},      {"dest", (home / "Pictures" / "Kestrelyn").string()},
        {"flatten", true},      {"heic", false},
        {"delete_heic", false}, {"report", true},
        {"workers", 3},         {"autoscan", true},
        {"tray", true},         {"auto_backup", Value::object()},
        {"last_phone", ""},     {"last_wifi", false},
        {"update_check", true}, {"update_skip", ""},
        {"update_checked", ""},
    };
}

// If building throws, the static stays unset and the next call tries again.
const Value& DEFAULTS() {
    static const Value defaults = _defaults(data_paths::home());
    return defaults;
}

const fs::path& WEBUI() {
    static const fs::path webui = ROOT() / "webui";
    return webui;
}

const fs::path& APP_DATA() {
    static const fs::path app_data = data_paths::app_data();
    return app_data;
}

// A phase not in the list, such as "idle", counts as not busy.
bool is_busy(std::string_view phase) {
    return std::find(BUSY.begin(), BUSY.end(), phase) != BUSY.end();
}

bool is_transfer_phase(std::string_view phase) {
    return std::find(TRANSFER_PHASES.begin(), TRANSFER_PHASES.end(), phase) != TRANSFER_PHASES.end();
}

std::shared_ptr<spdlog::logger> log() {
    return logger("webdesk");
}

}  // namespace ky::webdesk
