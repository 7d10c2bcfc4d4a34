/*
 * Sends one notification as a blocking D-Bus call over the session bus and returns the id from the
 * reply. A failure to connect and a failed call both leave through the same GError conversion,
 * each with its own message.
 */
#include "platform/desktop_notification.h"

#include "platform/gio_handles.h"

namespace ky::platform {

std::uint32_t show_notification(const Notification& notification, int call_timeout_ms) {
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) throw_gerror("Could not reach the session bus", error);
    // The 0 after the application name replaces no earlier notification. The call takes over the
    // floating argument tuple, so it needs no release here.
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susss@as@a{sv}i)", notification.app_name.c_str(), 0u, notification.icon.c_str(),
                      notification.title.c_str(), notification.text.c_str(), g_variant_new_strv(nullptr, 0),
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), notification.timeout_ms),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error));
    if (!reply) throw_gerror("The notification server did not take the notification", error);
    guint32 id = 0;
    // The call accepts a reply of type (u) alone, so this format always matches.
    g_variant_get(reply.get(), "(u)", &id);
    return id;
}

}  // namespace ky::platform
