/*
 * Turns GLib failures into exceptions and opens message bus connections, holding what GLib hands
 * over in owners that free it when a step throws.
 */
#include "platform/gio_handles.h"

#include "core/error.h"

namespace ky::platform {

void throw_gerror(const std::string& what, GError* error) {
    // Owned before the message is built, so the error is freed as the exception leaves.
    GErrorPtr owned(error);
    throw Error(what + ": " + (owned && owned->message ? owned->message : "unknown error"));
}

GObjectPtr<GDBusConnection> open_bus(GBusType bus) {
    GError* error = nullptr;
    GCharPtr address(g_dbus_address_get_for_bus_sync(bus, nullptr, &error));
    if (!address) throw_gerror("Could not find the message bus", error);
    // The second flag makes GIO send the bus's Hello call while connecting; without it the
    // connection would get no unique name.
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GObjectPtr<GDBusConnection> connection(
        g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, nullptr, &error));
    if (!connection) throw_gerror("Could not connect to the message bus", error);
    // A private connection must not end the process when the bus goes away.
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    return connection;
}

}  // namespace ky::platform
