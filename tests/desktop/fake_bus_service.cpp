/*
 * Runs a small D-Bus service on a thread with its own main context and hands each call to the
 * handlers given by the test. The constructor starts the thread and blocks on a promise until the
 * object is exported and the name is owned, or rethrows what went wrong there. From then on the
 * thread sits in its main loop, and both handlers run on it, so state they share with the test
 * needs a lock. The destructor stops the loop, joins the thread and only then frees the loop and
 * the context.
 */
#include "tests/desktop/fake_bus_service.h"

#include <future>
#include <stdexcept>

#include "platform/gio_handles.h"

namespace ky::testing {

// Held by the service and by its thread. GDBus gets a bare pointer to it as user data, so it must
// outlive the registration.
struct FakeBusService::Shared {
    std::string bus_name, object_path, xml;
    MethodHandler on_call;
    PropertyHandler on_property;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
};

namespace {

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer data);

// There is no setter, so properties can only be read.
const GDBusInterfaceVTable VTABLE = {on_method_call, on_get_property, nullptr, {}};

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<FakeBusService::Shared*>(data)->on_call(method, parameters, invocation);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer data) {
    auto* shared = static_cast<FakeBusService::Shared*>(data);
    // GDBus expects an error whenever the getter returns null, so a missing handler and an unknown
    // property both end in the same reply.
    GVariant* value = shared->on_property ? shared->on_property(property) : nullptr;
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return value;
}

}  // namespace

FakeBusService::FakeBusService(std::string bus_name, std::string object_path, std::string introspection_xml,
                               MethodHandler on_call, PropertyHandler on_property)
    : shared_(std::make_shared<Shared>()) {
    shared_->bus_name = std::move(bus_name);
    shared_->object_path = std::move(object_path);
    shared_->xml = std::move(introspection_xml);
    shared_->on_call = std::move(on_call);
    shared_->on_property = std::move(on_property);
    shared_->context = g_main_context_new();
    shared_->loop = g_main_loop_new(shared_->context, FALSE);

    std::promise<GDBusConnection*> ready;
    auto ready_future = ready.get_future();
    thread_ = std::jthread([shared = shared_, &ready] {
        // Must come before the connection is opened and the object registered: GDBus delivers
        // calls to the context that is the thread's default at registration. Without it they would
        // go to the global context, which this thread never runs.
        g_main_context_push_thread_default(shared->context);
        GDBusConnection* connection = nullptr;
        try {
            // release() gives up the owning handle, so both ways out of this thread have to unref
            // the connection by hand.
            connection = platform::open_bus(G_BUS_TYPE_SESSION).release();
            GError* error = nullptr;
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(shared->xml.c_str(), &error);
            if (!node) platform::throw_gerror("bad introspection XML", error);
            // Only the first interface in the XML is exported. This happens before the name is
            // requested, so whoever sees the name finds the object there.
            const guint id = g_dbus_connection_register_object(connection, shared->object_path.c_str(),
                                                               node->interfaces[0], &VTABLE, shared.get(),
                                                               nullptr, &error);
            g_dbus_node_info_unref(node);
            if (id == 0) platform::throw_gerror("could not export the fake object", error);
            platform::GVariantPtr reply(g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", shared->bus_name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
            if (!reply) platform::throw_gerror("could not own " + shared->bus_name, error);
            guint32 result = 0;
            g_variant_get(reply.get(), "(u)", &result);
            // Any answer but 1 counts as a failure, so a test never talks to some other owner of
            // the name.
            if (result != 1) throw std::runtime_error("the name " + shared->bus_name + " is taken");
            // Calls that arrive before the loop below starts wait in the context and are answered
            // once it runs.
            ready.set_value(connection);
        } catch (...) {
            // The connection is still null when opening the bus was what failed. The exception
            // goes to the constructor, because one that left the thread function would end the
            // program.
            if (connection) g_object_unref(connection);
            g_main_context_pop_thread_default(shared->context);
            ready.set_exception(std::current_exception());
            return;
        }
        g_main_loop_run(shared->loop);
        // Closing the connection makes the bus drop the name, so the next test can own it again.
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        g_main_context_pop_thread_default(shared->context);
    });
    try {
        connection_ = ready_future.get();
    } catch (...) {
        // The destructor does not run when a constructor throws, so the same cleanup is repeated
        // here, with the join first because the thread still uses the context.
        thread_.join();
        g_main_loop_unref(shared_->loop);
        g_main_context_unref(shared_->context);
        throw;
    }
}

FakeBusService::~FakeBusService() {
    // The quit is queued in the context instead of being called directly. If the thread has not
    // entered the loop yet, a direct quit would be lost and the join would hang.
    g_main_context_invoke(
        shared_->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        shared_->loop);
    thread_.join();
    g_main_loop_unref(shared_->loop);
    g_main_context_unref(shared_->context);
}

}  // namespace ky::testing
