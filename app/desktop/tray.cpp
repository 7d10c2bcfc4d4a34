/*
 * Keeps a status icon whose life is split between the caller's thread and the UI thread. Callers
 * take the mutex briefly to read or store the pointers, release it, and then have the UI thread do
 * the toolkit work. Clicks go the other way, from the UI thread to a fresh thread for each action.
 */
#include "app/desktop/tray.h"

#include "core/error.h"
#include "core/log.h"
#include "core/thread.h"
#include "platform/desktop_notification.h"
#include "platform/status_icon.h"

namespace ky::desktop {

Tray::Tray(std::filesystem::path icon_path, std::vector<TrayItem> items, std::function<void()> default_action)
    : icon_path(std::move(icon_path)), items(std::move(items)), default_action(std::move(default_action)) {}

Tray::~Tray() {
    std::lock_guard lock(mutex_);
    // The shared_ptr takes the icon over from the member and keeps the lambda copyable, which a
    // captured unique_ptr would not. The queued work owns the icon and does not touch this object,
    // so it may run after the destructor has returned.
    if (icon && form) {
        // Toolkit objects may only be destroyed on their own thread.
        form->post(
            [gone = std::shared_ptr<platform::StatusIcon>(std::move(icon))]() mutable { gone.reset(); });
    }
}

std::function<void()> Tray::_run(std::function<void()> action) {
    // The action is captured by value in both lambdas, so a handler or a running action does not
    // depend on the tray still existing.
    return [action = std::move(action)] {
        start_thread("tray-action", [action] {
            if (action) action();
        });
    };
}

void Tray::start(std::shared_ptr<platform::UiThread> form) {
    if (!form) throw Error("The tray icon needs the window's UI thread");
    {
        std::lock_guard lock(mutex_);
        this->form = form;
    }
    // The mutex must be free here: _create locks it on the UI thread while this thread waits, so
    // holding it would deadlock.
    form->invoke([this] { _create(); });
}

void Tray::_create() {
    platform::StatusIconSpec spec{.id = "Kestrelyn",
                                  .title = "Kestrelyn",
                                  .icon_png = icon_path,
                                  .entries = {},
                                  .secondary_entry = std::nullopt};
    for (const auto& item : items) {
        if (!item.label) {
            spec.entries.push_back({std::nullopt, nullptr});
            continue;
        }
        // Takes the index the entry is about to get, separators included. With a separator, "Open"
        // and "Quit", the separator is entry 0 and "Open" sets the value to 1; "Quit" leaves it
        // alone.
        if (default_action && !spec.secondary_entry) spec.secondary_entry = spec.entries.size();
        spec.entries.push_back({item.label, _run(item.action)});
    }
    auto made = std::make_unique<platform::StatusIcon>(std::move(spec));
    // Declared before the lock so that it is destroyed after it: an icon replaced by a second
    // start goes away with the mutex already released, still on the UI thread.
    std::unique_ptr<platform::StatusIcon> replaced;
    std::lock_guard lock(mutex_);
    replaced = std::exchange(icon, std::move(made));
}

bool Tray::shown() const {
    std::lock_guard lock(mutex_);
    return icon && form;
}

void Tray::notify(const std::string& title, const std::string& text) {
    std::shared_ptr<platform::UiThread> ui;
    {
        std::lock_guard lock(mutex_);
        if (!icon || !form) return;
        // The copy keeps the UI thread object alive once the lock is released, which it must be
        // because shown() locks again inside the call.
        ui = form;
    }
    try {
        ui->invoke([&] {
            // stop may have run on the UI thread since the check above.
            if (!shown()) throw Error("The tray icon has been removed");
            platform::show_notification({.app_name = "Kestrelyn",
                                         .title = title,
                                         .text = text,
                                         .icon = "dialog-information",
                                         .timeout_ms = 6000});
        });
    } catch (const std::exception&) {
        log_exception(*logger("desktop"), spdlog::level::err, "Could not show a notification",
                      std::current_exception());
    }
}

void Tray::stop() {
    std::shared_ptr<platform::UiThread> ui;
    {
        std::lock_guard lock(mutex_);
        if (!icon || !form) return;
        ui = form;
    }
    try {
        ui->invoke([this] {
            // Lives outside the locked block, so the icon leaves the member under the mutex but is
            // destroyed without it.
            std::unique_ptr<platform::StatusIcon> gone;
            {
                std::lock_guard lock(mutex_);
                gone = std::move(icon);
            }
            gone.reset();  // hides it and releases the indicator, here on the UI thread
        });
    } catch (const std::exception&) {
        // The icon is forgotten all the same; it is not destroyed here, off its UI thread.
        std::lock_guard lock(mutex_);
        (void)icon.release();
    }
}

}  // namespace ky::desktop
