/*
 * Walks the process's GTK toplevels and sets or clears the theme variant on each visible X11
 * window with the given title.
 */
#include "platform/title_bar_theme.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace ky::platform {

int prefer_dark_title_bars(const std::string& title, bool dark) {
    int changed = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* entry = windows; entry; entry = entry->next) {
        GtkWindow* window = GTK_WINDOW(entry->data);
        const char* its_title = gtk_window_get_title(window);
        if (!its_title || title != its_title || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
        // A window that is not realized has no GdkWindow, and the call below accepts only windows
        // of the X11 backend.
        if (!native || !GDK_IS_X11_WINDOW(native)) continue;
        gdk_x11_window_set_theme_variant(native, const_cast<char*>(dark ? "dark" : nullptr));
        ++changed;
    }
    // Frees the list alone; the windows stay GTK's.
    g_list_free(windows);
    return changed;
}

}  // namespace ky::platform
