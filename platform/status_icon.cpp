#include "platform/status_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "core/error.h"
#include "platform/gio_handles.h"

namespace ky::platform {
namespace {

void run_entry(GtkMenuItem*, gpointer data) {
    auto& on_activate = *static_cast<std::function<void()>*>(data);
    if (on_activate) on_activate();
}

void delete_entry(gpointer data, GClosure*) {
    delete static_cast<std::function<void()>*>(data);
}

constexpr guint REGISTRATION_CHECK_MS = 1000;
constexpr int REGISTRATION_CHECKS = 10;

}  // namespace

bool notifier_host_available(int timeout_ms) {
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error));
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    GVariantPtr value(g_variant_get_child_value(reply.get(), 0));
    GVariantPtr inner(g_variant_get_variant(value.get()));
    return g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner.get());
}

void StatusIcon::Unref::operator()(AppIndicator* indicator) const noexcept {
    // The library's pending bus callbacks hold references of their own; disposing now takes the
    // item and its menu off the bus at once instead of whenever the last of them lets go.
    // The library's dispose releases its menu server without forgetting it, and the last unref
    // disposes once more: the server is let go first, through the item's own property, which
    // forgets it, so that it is released once.
    g_object_set(indicator, "dbus-menu-server", nullptr, nullptr);
    g_object_run_dispose(G_OBJECT(indicator));
    g_object_unref(indicator);
}

void StatusIcon::Destroy::operator()(GtkWidget* menu) const noexcept {
    gtk_widget_destroy(menu);
    g_object_unref(menu);  // the reference taken when it was made
}

StatusIcon::StatusIcon(StatusIconSpec spec) : spec_(std::move(spec)) {
    GError* error = nullptr;
    GObjectPtr<GdkPixbuf> image(gdk_pixbuf_new_from_file(spec_.icon_png.c_str(), &error));
    if (!image) throw_gerror("Could not load the tray icon " + spec_.icon_png.string(), error);
    if (!notifier_host_available()) throw Error("The desktop has no notification area for the tray icon");

    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);  // ours until destroyed, whoever else holds it
    menu_.reset(menu);
    for (auto& entry : spec_.entries) {
        GtkWidget* item =
            entry.label ? gtk_menu_item_new_with_label(entry.label->c_str()) : gtk_separator_menu_item_new();
        if (entry.label) {
            g_signal_connect_data(item, "activate", G_CALLBACK(run_entry),
                                  new std::function<void()>(std::move(entry.on_activate)), delete_entry,
                                  GConnectFlags{});
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        items_.push_back(item);
    }
    spec_.entries.clear();  // the actions now belong to the menu items
    gtk_widget_show_all(menu);
    make_indicator();
    watchdog_ = g_timeout_add(REGISTRATION_CHECK_MS, check_registration, this);
}

void StatusIcon::make_indicator() {
    indicator_.reset();  // the item leaves the bus before its successor takes the same path
    indicator_.reset(app_indicator_new(spec_.id.c_str(), spec_.icon_png.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    app_indicator_set_title(indicator_.get(), spec_.title.c_str());
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_.get()));
    if (spec_.secondary_entry && *spec_.secondary_entry < items_.size())
        app_indicator_set_secondary_activate_target(indicator_.get(), items_[*spec_.secondary_entry]);
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
}

// The indicator library watches for the panel's watcher and fetches the session bus in two
// independent steps; when the watcher's answer comes first, it never registers the item. Until the
// item is registered, a fresh indicator is made every other check, a few times at most.
int StatusIcon::check_registration(void* data) {
    auto* self = static_cast<StatusIcon*>(data);
    gboolean connected = FALSE;
    g_object_get(self->indicator_.get(), "connected", &connected, nullptr);
    if (connected || ++self->checks_ > REGISTRATION_CHECKS) {
        self->watchdog_ = 0;
        return G_SOURCE_REMOVE;
    }
    if (self->checks_ % 2 == 0) self->make_indicator();
    return G_SOURCE_CONTINUE;
}

StatusIcon::~StatusIcon() {
    if (watchdog_ != 0) g_source_remove(watchdog_);
    // Passive first, so that hosts drop the icon before the item leaves the bus.
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
    indicator_.reset();
    menu_.reset();
}

}  // namespace ky::platform
