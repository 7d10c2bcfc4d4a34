#pragma once
// The program's icon in the notification area while the new interface runs: a menu whose entries
// start the caller's actions, a default action, desktop notifications, and removal on close.
// Every toolkit object of the icon lives on the UI thread of the interface's window (the "form");
// start, notify and stop run their work there and wait for it.
//
// States:  constructed (no form, no icon)  --start-->  shown (form, icon)  --stop-->  stopped
// (form kept, no icon). notify and stop act only in "shown"; a start that fails leaves no icon.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui_thread.h"

namespace ky::platform {
class StatusIcon;
}

namespace ky::desktop {

// A menu entry: a label and its action, or a separator (no label; its action is never looked at).
struct TrayItem {
    std::optional<std::string> label;
    std::function<void()> action;  // may be empty: the entry then does nothing
};

class Tray {
  public:
    // Stores the arguments; touches no toolkit object. `icon_path` is a PNG (or SVG) file. An
    // indicator has no double click: when `default_action` is set, a middle click on the icon
    // activates the first labelled menu entry, which the caller makes its default action; the
    // default stays reachable from the menu that way. Any thread.
    Tray(std::filesystem::path icon_path, std::vector<TrayItem> items, std::function<void()> default_action);
    // Removes an icon still shown (queued to the UI thread, without waiting).
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Stores `form` and shows the icon on its UI thread, returning once it is shown. Every failure
    // reaches the caller (no notification area, an icon file that cannot be loaded), and leaves
    // no icon. Any thread.
    void start(std::shared_ptr<platform::UiThread> form);

    // Shows a desktop notification (information icon, 6000 ms) while the icon is shown; does
    // nothing otherwise. Failures are logged as "Could not show a notification" on the logger
    // "desktop" and never reach the caller. Any thread.
    void notify(const std::string& title, const std::string& text);

    // Removes the icon on the UI thread and forgets it; does nothing when no icon is shown.
    // Failures are ignored. Any thread; the window's closing path calls it on the UI thread.
    void stop();

    // The handler of a click: starts a new thread that calls `action` (when set) and returns at
    // once, so the UI thread never runs an action and every click gets its own thread.
    static std::function<void()> _run(std::function<void()> action);

  private:
    // Builds and shows the icon. UI thread only.
    void _create();
    bool shown() const;

    const std::filesystem::path icon_path;
    const std::vector<TrayItem> items;
    const std::function<void()> default_action;

    // form and icon are read from any thread; icon is made and destroyed only on the UI thread.
    mutable std::mutex mutex_;
    std::shared_ptr<platform::UiThread> form;
    std::unique_ptr<platform::StatusIcon> icon;
};

}  // namespace ky::desktop
