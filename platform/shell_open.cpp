#include "platform/shell_open.h"

#include "core/error.h"
#include "platform/gio_handles.h"

namespace ky::platform {

bool open_uri(const std::string& uri) {
    GError* raw = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    const GErrorPtr error(raw);
    return launched && !error;
}

void launch_uri(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        throw_gerror("Could not open " + uri, error);
    GErrorPtr ignored(error);  // a launch that succeeded sets none; never leak one that did
}

std::string file_uri(const std::filesystem::path& path) {
    GObjectPtr<GFile> file(g_file_new_for_path(std::filesystem::absolute(path).c_str()));
    GCharPtr uri(g_file_get_uri(file.get()));
    if (!uri) throw Error("Could not make an address of " + path.string());
    return uri.get();
}

}  // namespace ky::platform
