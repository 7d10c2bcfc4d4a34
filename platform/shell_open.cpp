#include "platform/shell_open.h"

#include "platform/gio_handles.h"

namespace ky::platform {

bool open_uri(const std::string& uri) {
    GError* raw = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
    const GErrorPtr error(raw);
    return launched && !error;
}

}  // namespace ky::platform
