// Updates from the window: one automatic check a while after start, checks the page asks for, a
// release the user chose to skip, and the download, verification and start of its installer,
// after which the program ends so the installer can replace its files.
#include <ctime>
#include <exception>
#include <string>

#include "core/log.h"
#include "core/thread.h"
#include "launcher/version.h"
#include "webdesk/py_value.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace {

constexpr double UPDATE_DELAY = 20;                // seconds after the page loaded
// 72000 seconds: after a check stored at 09:00, a start at 04:00 the next day (19 hours) asks
// nothing, and one at 05:00 asks again.
constexpr double UPDATE_INTERVAL = 20 * 3600;      // least time between automatic checks
constexpr double INSTALL_PAUSE = 1.2;              // between starting the installer and quitting
constexpr const char* PRODUCT = "kestrelyn";
constexpr const char* AGENT = "Kestrelyn";
// Used for both writing and reading the setting; a stored time that no longer fits the format
// counts as no earlier check.
constexpr const char* CHECKED_FORMAT = "%Y-%m-%dT%H:%M:%S";
constexpr const char* CHECK_FAILED = "Couldn't check for updates. Check your connection and try again.";
constexpr const char* DOWNLOAD_FAILED = "The update couldn't be downloaded.";

std::string checked_text(std::tm local) {
    // A four-digit year gives 19 characters and a terminator, well within the buffer.
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, CHECKED_FORMAT, &local);
    return std::string(text, length);
}

// The local time that `update_checked` holds; none when it is empty or does not read whole.
std::optional<std::tm> read_checked(const std::string& text) {
    std::tm local{};
    // strptime answers null on a mismatch, else the first character it did not read; anything but
    // the terminator there means trailing text, so the value is rejected.
    const char* end = ::strptime(text.c_str(), CHECKED_FORMAT, &local);
    if (text.empty() || !end || *end != '\0') return std::nullopt;
    return local;
}

double seconds_between(std::tm earlier, std::tm later) {
    // -1 makes mktime work out daylight saving for each date itself; the parsed text carries no
    // such mark. Both times are taken by value because mktime rewrites its argument.
    earlier.tm_isdst = -1;
    later.tm_isdst = -1;
    return std::difftime(std::mktime(&later), std::mktime(&earlier));
}

void announce(WebDesk& desk, const updates::Update& found) {
    desk.emit("update", Value{{"state", "available"},
                              {"version", found.version},
                              {"notes", found.notes},
                              {"size", found.size},
                              {"current", version::VERSION}});
    // The page has its event either way; the tray notice is added only while the window is hidden.
    if (desk.visible) return;
    std::shared_ptr<TrayIcon> icon;
    {
        std::lock_guard lock(desk._lock);
        // The copy keeps the icon alive, so it can be notified after the lock is released.
        icon = desk.tray;
    }
    if (icon) icon->notify("Kestrelyn update available", "Kestrelyn " + found.version + " is ready to install.");
}

// The body of a check's thread "update-check".
void run_check(WebDesk& desk, bool manual) {
    std::optional<updates::Update> found;
    try {
        found = desk.neighbours.window_seams.updates.check(PRODUCT, version::VERSION, AGENT);
        // Reached only when the check did not throw, so a failed one leaves the old time and does
        // not put off the next automatic check.
        desk.settings.set("update_checked", checked_text(desk.neighbours.local_time()));
    } catch (const std::exception&) {
        log_exception(*log(), spdlog::level::info, "Update check failed", std::current_exception());
        // An automatic check fails quietly, with a log line only.
        if (manual) desk.emit("update", Value{{"state", "error"}, {"message", CHECK_FAILED}});
        std::lock_guard lock(desk._lock);
        desk._update_busy = false;
        return;
    }
    {
        std::lock_guard lock(desk._lock);
        desk._update_busy = false;
        // Stored in the hold that frees the flag, so an install accepted afterwards sees this
        // result. Finding nothing also clears an earlier offer.
        desk.update = found;
    }
    if (found) {
        // A skipped release stays quiet unless the user asked.
        if (manual || found->version != py_value::str(desk.settings["update_skip"])) announce(desk, *found);
    } else if (manual) {
        desk.emit("update", Value{{"state", "current"}, {"version", version::VERSION}});
    }
}

// The body of the thread "update-install".
void run_install(WebDesk& desk, const updates::Update& release) {
    // After a successful launch `_update_busy` stays set until the program ends, so no second
    // check or install can begin; both error paths clear it.
    const UpdateClient& client = desk.neighbours.window_seams.updates;
    std::filesystem::path installer;
    try {
        installer = client.download(release, std::string(AGENT) + "/" + version::VERSION,
                                    [&desk](std::int64_t received, std::int64_t total) {
                                        // Only the newest figures wait for the next batch, so
                                        // frequent progress calls do not pile up in the queue.
                                        desk.emit("update",
                                                  Value{{"state", "downloading"}, {"received", received}, {"total", total}},
                                                  EmitMode::latest);
                                    });
    } catch (const std::exception& error) {
        {
            std::lock_guard lock(desk._lock);
            // Cleared before the error is posted, so a retry made in answer to that event is not
            // turned away.
            desk._update_busy = false;
        }
        const std::string text = error.what();
        desk.emit("update", Value{{"state", "error"}, {"message", text.empty() ? DOWNLOAD_FAILED : text}});
        return;
    }
    desk.emit("update", Value{{"state", "installing"}});
    try {
        client.launch(installer);
    } catch (const std::exception& error) {
        // The program stays: the page hears why, and another install may be tried.
        log_exception(*log(), spdlog::level::err, "Could not start the update installer", std::current_exception());
        {
            std::lock_guard lock(desk._lock);
            desk._update_busy = false;
        }
        const std::string text = error.what();
        desk.emit("update", Value{{"state", "error"}, {"message", text.empty() ? DOWNLOAD_FAILED : text}});
        return;
    }
    desk.neighbours.clock->sleep(INSTALL_PAUSE);
    desk.quit();
}

}  // namespace

void WebDesk::_update_timer() {
    neighbours.clock->sleep(UPDATE_DELAY);
    // Read after the delay, so a change made in the first seconds after loading still counts.
    if (!py_value::truth(settings["update_check"])) return;
    const std::optional<std::tm> checked = read_checked(py_value::str(settings["update_checked"]));
    // Without a readable earlier time the check is due at once.
    if (checked && seconds_between(*checked, neighbours.local_time()) < UPDATE_INTERVAL) return;
    check_update(false);
}

void WebDesk::check_update(bool manual) {
    {
        std::lock_guard lock(_lock);
        // Tested and set in one hold, so of two simultaneous calls one goes on. An install holds
        // the same flag, and a call turned away posts nothing.
        if (_update_busy) return;
        _update_busy = true;
    }
    if (manual) emit("update", Value{{"state", "checking"}});
    // The captured `self` keeps the desk alive for the thread, which works on a plain reference.
    start_thread("update-check", [self = shared_from_this(), manual] { run_check(*self, manual); });
}

void WebDesk::skip_update() {
    std::optional<std::string> offered;
    {
        std::lock_guard lock(_lock);
        if (update) offered = update->version;
    }
    // Silences automatic announcements of exactly this version; another version, or a manual
    // check, is still announced.
    if (offered) settings.set("update_skip", *offered);
}

bool WebDesk::install_update() {
    std::optional<updates::Update> release;
    {
        std::lock_guard lock(_lock);
        release = update;
        // Refused without a found release, during a check or another install, and while the phase
        // is a busy one, since a successful install ends the program.
        if (!release || _update_busy || is_busy(phase)) return false;
        _update_busy = true;
    }
    start_thread("update-install", [self = shared_from_this(), release = *release] { run_install(*self, release); });
    return true;
}

}  // namespace ky::webdesk
