/*
 * Works out the per-user folders from environment variables, with fallbacks under the home folder,
 * reading them afresh on every call. The location functions only build paths, while migration
 * moves settings and logs separately and tidies the old folders only after something moved.
 */
#include "app/data_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/error.h"

namespace fs = std::filesystem;

namespace ky::data_paths {
namespace {

constexpr const char* FORMER_NAME = "Vellumcopier";
constexpr const char* STATE_FOLDER = ".kestrelyn";

// A variable set to an empty string counts as unset. home() is asked only in the fallback, so its
// exception cannot occur while the variable has a value.
fs::path xdg(const char* variable, std::initializer_list<const char*> fallback) {
    if (const char* value = std::getenv(variable); value && *value) return value;
    fs::path path = home();
    for (const char* part : fallback) path /= part;
    return path;
}

// Moves `from` to `to` when `from` exists and `to` does not. Returns whether it moved.
bool move_if_new(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // An existing target wins, so settings already in the new place are not overwritten, and a
    // repeated run finds nothing left to move.
    if (!fs::exists(from, ec) || fs::exists(to, ec)) return false;
    // rename does not create missing parent folders. Unlike the checks above, this step and the
    // rename throw when they fail.
    fs::create_directories(to.parent_path());
    fs::rename(from, to);
    return true;
}

void remove_if_empty(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec)) fs::remove(folder, ec);
}

}  // namespace

fs::path home() {
    if (const char* value = std::getenv("HOME"); value && *value) return value;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    throw Error("The home folder of the current user is unknown.");
}

fs::path local_data() { return xdg("XDG_DATA_HOME", {".local", "share"}); }
fs::path local_state() { return xdg("XDG_STATE_HOME", {".local", "state"}); }
fs::path config_home() { return xdg("XDG_CONFIG_HOME", {".config"}); }
fs::path app_data() { return local_data() / NAME; }

fs::path state_dir(const fs::path& dest_root) { return dest_root / STATE_FOLDER; }

std::optional<fs::path> existing_state_dir(const fs::path& dest) {
    std::error_code ec;
    // weakly_canonical accepts a path whose tail does not exist, so a destination not created yet
    // ends in nullopt at the folder check.
    fs::path root = fs::weakly_canonical(fs::absolute(dest, ec), ec);
    if (ec) return std::nullopt;
    fs::path folder = state_dir(root);
    if (fs::is_directory(folder, ec)) return folder;
    return std::nullopt;
}

bool migrate_app_data() {
    const fs::path old_data = local_data() / FORMER_NAME;
    const fs::path old_logs = local_state() / FORMER_NAME / "logs";
    bool moved = move_if_new(old_data / "settings.json", app_data() / "settings.json");
    // The call stands to the left of ||, because short-circuiting would otherwise skip the logs
    // whenever the settings had moved.
    moved = move_if_new(old_logs, local_state() / NAME / "logs") || moved;
    if (moved) {
        remove_if_empty(old_data);
        remove_if_empty(local_state() / FORMER_NAME);
    }
    return moved;
}

}  // namespace ky::data_paths
