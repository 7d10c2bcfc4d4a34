#pragma once
// An icon in the desktop's notification area (a StatusNotifierItem through libayatana-appindicator)
// with a GTK menu that the host shows on a click. Indicators have no double click: a middle click
// (the item's secondary activation) activates one chosen menu entry.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace ky::platform {

struct StatusMenuEntry {
    std::optional<std::string> label;   // none: a separator line
    std::function<void()> on_activate;  // called on the GTK thread; may be empty
};

struct StatusIconSpec {
    std::string id;                              // the item's id on the bus, e.g. "Kestrelyn"
    std::string title;                           // what hosts show as its name and tooltip
    std::filesystem::path icon_png;              // an absolute path to a PNG or SVG file
    std::vector<StatusMenuEntry> entries;        // the menu, in display order
    std::optional<std::size_t> secondary_entry;  // entry activated by a middle click
};

// Whether a StatusNotifierWatcher with a registered host (a panel that shows items) is on the
// session bus. Blocks for at most `timeout_ms`. GTK thread (it uses the shared session bus).
bool notifier_host_available(int timeout_ms = 2000);

class StatusIcon {
  public:
    // Shows the icon. Throws ky::Error when the icon file cannot be loaded or no notification area
    // host is on the session bus (then nothing is shown). GTK thread only.
    explicit StatusIcon(StatusIconSpec spec);
    // Hides the icon and releases the indicator and its menu. GTK thread only.
    ~StatusIcon();
    StatusIcon(const StatusIcon&) = delete;
    StatusIcon& operator=(const StatusIcon&) = delete;

  private:
    struct Unref {
        void operator()(AppIndicator* indicator) const noexcept;
    };
    struct Destroy {
        void operator()(GtkWidget* menu) const noexcept;
    };
    void make_indicator();
    static int check_registration(void* self);

    StatusIconSpec spec_;
    std::unique_ptr<GtkWidget, Destroy> menu_;
    std::vector<GtkWidget*> items_;  // owned by the menu
    std::unique_ptr<AppIndicator, Unref> indicator_;
    unsigned watchdog_ = 0;  // GLib source id of check_registration, 0 when none
    int checks_ = 0;
};

}  // namespace ky::platform
