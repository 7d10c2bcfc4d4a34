// How WebDesk follows its window: what starts once the page has loaded, showing and hiding, and
// what closing the window does (hide to the tray while automatic backup needs the program, ask
// before stopping a transfer, wait for a running transfer to stop safely, or stop the background
// work and let the window close).
#include <atomic>
#include <exception>

#include "core/error.h"
#include "core/log.h"
#include "core/thread.h"
#include "webdesk/py_value.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace {

constexpr const char* STILL_RUNNING_TITLE = "Kestrelyn is still running";
constexpr const char* STILL_RUNNING_TEXT =
    "It backs up your iPhone automatically. Right-click the tray icon to quit.";
constexpr const char* RUNNING_TITLE = "Kestrelyn is running";
constexpr const char* RUNNING_TEXT =
    "It backs up your iPhone automatically. Start Kestrelyn again to open its window.";
constexpr const char* CONFIRM_TITLE = "Stop the transfer?";
constexpr const char* CONFIRM_TEXT = "Kestrelyn is still copying. Stop safely and close? Saved files are kept.";

// A tray action that reaches the object only while it lives: the tray belongs to the object, so
// holding it strongly would keep both alive for ever.
std::function<void()> action(const std::weak_ptr<WebDesk>& weak, void (WebDesk::*member)()) {
    return [weak, member] {
        if (const std::shared_ptr<WebDesk> self = weak.lock()) ((*self).*member)();
    };
}

}  // namespace

void WebDesk::on_shown() {
    _style_title_bar(settings["theme"] == "dark");
    on_ready();
}

void WebDesk::on_ready() {
    {
        // Shown and loaded may both arrive, on different threads: only the first starts anything.
        std::lock_guard lock(_lock);
        if (started) return;
        started = true;
    }
    start_pump();
    if (demo) return;
    monitor->start();
    start_thread("auto-backup", [self = shared_from_this()] { self->_auto_timer(); });
    start_thread("update-check", [self = shared_from_this()] { self->_update_timer(); });

    // The icon is made whatever the `tray` setting says; the setting only decides what closing does.
    try {
        const std::weak_ptr<WebDesk> weak = weak_from_this();
        std::vector<desktop::TrayItem> items{
            {"Open Kestrelyn", action(weak, &WebDesk::show_window)},
            {"Back up now", action(weak, &WebDesk::backup_now)},
            {std::nullopt, {}},
            {"Quit Kestrelyn", action(weak, &WebDesk::quit)},
        };
        std::shared_ptr<TrayIcon> icon = neighbours.window_seams.make_tray(
            ROOT() / "ui_assets" / "kestrelyn.png", std::move(items), action(weak, &WebDesk::show_window));
        {
            std::lock_guard lock(_lock);
            tray = icon;
        }
        const std::shared_ptr<WindowHost> host = window.load();
        if (!host) throw Error("There is no window for the tray icon.");
        icon->start(host->ui_thread());
    } catch (const std::exception&) {
        {
            std::lock_guard lock(_lock);
            tray.reset();
        }
        log_exception(*log(), spdlog::level::err, "The tray icon is unavailable", std::current_exception());
        no_tray = true;
        emit("no_tray", true);
        if (!visible) _tell_running_without_tray();
    }
}

void WebDesk::_tell_running_without_tray() {
    try {
        neighbours.window_seams.desktop_notice(RUNNING_TITLE, RUNNING_TEXT);
    } catch (const std::exception& error) {
        log()->warn("{}. {} (No notification could be shown: {})", RUNNING_TITLE, RUNNING_TEXT, error.what());
    }
}

void WebDesk::show_window() {
    visible = true;
    const std::shared_ptr<WindowHost> host = window.load();
    if (!host) return;
    host->show();
    host->restore();
    _style_title_bar(settings["theme"] == "dark");
    // Whatever ended the page, the person who asks for the window wants it working.
    if (host->page_gone()) host->reload_page();
}

void WebDesk::hide_window() {
    visible = false;
    const std::shared_ptr<WindowHost> host = window.load();
    if (host) host->hide();
}

void WebDesk::quit() {
    quitting = true;
    // The host runs on_closing before it destroys the window, so quitting takes the closing path,
    // with its confirmation while a transfer runs.
    const std::shared_ptr<WindowHost> host = window.load();
    if (host) host->destroy();
}

void WebDesk::terminate() {
    _terminating = true;
    quit();
}

bool WebDesk::_keeps_running() {
    std::shared_ptr<TrayIcon> icon;
    {
        std::lock_guard lock(_lock);
        icon = tray;
    }
    const Value phones = settings["auto_backup"];
    return icon && py_value::truth(settings["tray"]) && phones.is_object() && !phones.empty() && !quitting;
}

bool WebDesk::on_closing() {
    const SafeClose safe_close = _safe_close.load();
    // The window stays until the transfer it stopped has ended.
    if (safe_close == SafeClose::stopping) return false;
    if (safe_close == SafeClose::none) {
        if (_keeps_running()) {
            // The closing handler runs on the window's own thread: hiding goes through it too, so
            // it is left to a thread of its own.
            start_thread("hide-window", [self = shared_from_this()] { self->hide_window(); });
            if (!_told_tray.exchange(true)) {
                std::shared_ptr<TrayIcon> icon;
                {
                    std::lock_guard lock(_lock);
                    icon = tray;
                }
                if (icon) icon->notify(STILL_RUNNING_TITLE, STILL_RUNNING_TEXT);
            }
            return false;
        }

        bool asks;
        {
            std::lock_guard lock(_lock);
            asks = is_transfer_phase(phase);
        }
        // The lock is released before the question: the user may take their time. A signal to
        // end cannot answer it, and stops the transfer safely all the same. The question asks
        // about the copy only while there is one: once the copy has ended it goes, and the close
        // goes on as it would have without a copy.
        const std::shared_ptr<WindowHost> host = window.load();
        const auto copy_ended = std::make_shared<std::atomic<bool>>(false);
        const auto still_copying = [weak = weak_from_this(), copy_ended] {
            const std::shared_ptr<WebDesk> self = weak.lock();
            if (!self) return false;
            bool copying;
            {
                std::lock_guard lock(self->_lock);
                copying = is_transfer_phase(self->phase);
            }
            if (!copying) copy_ended->store(true);
            return copying;
        };
        if (asks && !_terminating && host && !host->confirm(CONFIRM_TITLE, CONFIRM_TEXT, still_copying) &&
            !copy_ended->load()) {
            // A signal that arrived while the question was open has decided already.
            if (_safe_close.load() != SafeClose::none) return false;
            quitting = false;
            return false;
        }
        if (_safe_close.load() != SafeClose::none) return false;
        if (_close_after_safe_stop()) return false;
    }

    _closing = true;
    dcim_scan::CancelEvent running_cancel;
    std::shared_ptr<Event> auto_cancel;
    std::shared_ptr<Transfer> running;
    std::shared_ptr<TrayIcon> icon;
    {
        std::lock_guard lock(_lock);
        running_cancel = cancel;
        auto_cancel = _auto_cancel;
        running = controller;
        icon = tray;
    }
    if (running_cancel) running_cancel->set();
    if (auto_cancel) auto_cancel->set();
    if (running) running->stop();
    monitor->stop();
    thumbs->stop();
    if (icon) icon->stop();
    return true;
}

bool WebDesk::_close_after_safe_stop() {
    std::shared_ptr<Event> ended;
    std::shared_ptr<Event> auto_cancel;
    {
        std::lock_guard lock(_lock);
        ended = _run_ended;
        auto_cancel = _auto_cancel;
    }
    // Ending the process while the coordinator runs would leave a temporary file in the user's
    // folder and copies published without their checkpoint rows, which the next run would copy
    // again beside themselves.
    if (!ended || ended->is_set()) return false;
    SafeClose expected = SafeClose::none;
    if (!_safe_close.compare_exchange_strong(expected, SafeClose::stopping)) return true;
    if (auto_cancel) auto_cancel->set();
    stop();  // the page shows "Stopping safely" meanwhile
    start_thread("safe-close", [self = shared_from_this(), ended] {
        const double limit = static_cast<double>(SAFE_STOP_LIMIT.count());
        if (!self->neighbours.clock->wait(*ended, limit))
            log()->warn("The transfer did not stop within {} s; closing anyway.", SAFE_STOP_LIMIT.count());
        self->_safe_close = SafeClose::stopped;
        const std::shared_ptr<WindowHost> host = self->window.load();
        if (!host) return;
        try {
            host->destroy();
        } catch (const Error&) {
            // The window's loop has ended: the window is gone already.
        }
    });
    return true;
}

}  // namespace ky::webdesk
