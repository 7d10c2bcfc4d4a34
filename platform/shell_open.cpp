/*
 * Launches addresses through GIO and makes file addresses of paths. launch_uri does the work and
 * reports a refusal as LaunchRefused; open_uri wraps it and reduces that to false.
 */
#include "platform/shell_open.h"

#include <utility>

#include "platform/gio_handles.h"

namespace ky::platform {

LaunchRefused::LaunchRefused(const std::string& uri, std::string gio_message)
    : Error("Could not open " + uri + ": " + gio_message), gio_message_(std::move(gio_message)) {}

void launch_uri(const std::string& uri) {
    GError* raw = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    const GErrorPtr error(raw);  // a launch that succeeded sets none; never leak one that did
    if (!launched) throw LaunchRefused(uri, error && error->message ? error->message : "unknown error");
}

bool open_uri(const std::string& uri) {
    try {
        // Only LaunchRefused becomes false; another exception, such as std::bad_alloc, still
        // reaches the caller.
        launch_uri(uri);
        return true;
    } catch (const LaunchRefused&) {
        return false;
    }
}

std::string file_uri(const std::filesystem::path& path) {
    GObjectPtr<GFile> file(g_file_new_for_path(std::filesystem::absolute(path).c_str()));
    GCharPtr uri(g_file_get_uri(file.get()));
    if (!uri) throw Error("Could not make an address of " + path.string());
    // Copied into the returned string before the owner frees GLib's buffer.
    return uri.get();
}

}  // namespace ky::platform
