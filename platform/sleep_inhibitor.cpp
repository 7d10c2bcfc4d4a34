/*
 * Takes a logind lock through one synchronous D-Bus call and hands the caller the descriptor that
 * embodies it. The reply body carries only an index; the descriptor travels beside it in a list,
 * and the two are joined here.
 */
#include "platform/sleep_inhibitor.h"

#include <gio/gunixfdlist.h>

#include "core/error.h"
#include "platform/gio_handles.h"

namespace ky::platform {

UniqueFd inhibit(const InhibitRequest& request, int timeout_ms) {
    auto connection = open_bus(G_BUS_TYPE_SYSTEM);
    GError* error = nullptr;
    GUnixFDList* raw_fds = nullptr;
    GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        connection.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", request.what.c_str(), request.who.c_str(), request.why.c_str(),
                      request.mode.c_str()),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw_fds, nullptr, &error));
    GObjectPtr<GUnixFDList> fds(raw_fds);
    // Closed before the reply is examined, so the throwing paths below leave no connection open
    // either. Its own failure is ignored and cannot overwrite `error`.
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    if (!reply) throw_gerror("Could not ask logind to stay awake", error);
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    // Index 0 is the only one that passes for a list of one descriptor.
    if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get()))
        throw Error("logind answered the inhibit request without a lock");
    // g_unix_fd_list_get duplicates the descriptor close-on-exec; the list keeps and closes its own.
    UniqueFd fd(g_unix_fd_list_get(fds.get(), index, &error));
    if (!fd) throw_gerror("Could not take the inhibitor lock", error);
    return fd;
}

}  // namespace ky::platform
