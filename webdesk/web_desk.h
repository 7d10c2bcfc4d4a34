#pragma once
// WebDesk: the application object of the new interface, one per process. It owns the settings,
// the phase, the library of the scanned phone, the page event queue, the thumbnail service and
// the device watch. Page calls, window events and background threads all act on it.
//
// Locks: `_lock` (re-entrant) guards the application state; `_event_lock` guards the page event
// queue only. `_lock` may be held while `_event_lock` is taken, never the other way round, and
// posting an event never takes `_lock`, so any thread may post. The flags `visible`, `quitting`,
// `_told_tray` and `_closing` are atomic and read without a lock; `saved_files` guards itself.
// Fields set at construction (`demo`, `token`, `settings`, `thumbs`, `monitor`, `neighbours`)
// are read without a lock. No call into the transfer, the watch, the thumbnails or the window is
// made while `_lock` is held. A change of `phase` posts its "phase" event in the hold that makes
// it (or, when other events must go first, in a later hold that finds the phase unchanged), so
// the page hears the phases in the order they were set and ends on the program's.
//
// The object must be owned by a shared_ptr: the pump thread keeps it alive. The thumbnail
// service and the device watch call back into it; the destructor stops both first.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event.h"
#include "launcher/updates.h"
#include "media/scan_errors.h"
#include "webdesk/constants.h"
#include "webdesk/copy_progress.h"
#include "webdesk/neighbours.h"
#include "webdesk/page_calls.h"
#include "webdesk/page_memory.h"
#include "webdesk/saved_files.h"
#include "webdesk/saved_previews.h"
#include "webdesk/served_app.h"
#include "webdesk/settings.h"

namespace ky::webdesk {

// How a page event waits for the next batch.
enum class EmitMode {
    event,   // every post, in posting order
    latest,  // the newest payload of the kind only
    append,  // the entries of every post's list, joined in posting order
};

// How far closing has gone with a transfer that must stop first. Closing during a transfer stops
// it and keeps the window, which shows the stop, until the transfer has ended (or SAFE_STOP_LIMIT
// has passed); then the window closes for good.
enum class SafeClose {
    none,      // no close under way
    stopping,  // the transfer is stopping; every close request until it ends changes nothing
    stopped,   // the transfer has ended: the next closing event closes
};

class RunReports;

// A batch of page events and its number, counted in the order batches are taken from the queue.
struct NumberedBatch {
    Value batch;
    std::uint64_t number = 0;
};

// Where the phone stands for a "Back up now": gone (no phone, or the library's phone away), on its
// way (listed but not yet ready to read, not yet reported at start-up, or its first scan under
// way: a first look is to come), or ready for a look.
enum class BackupPhone { gone, coming, ready };

// The phone whose library is held.
struct LibraryDevice {
    std::string udid;
    std::string transport;
    std::string name;
};

// True when both serials are non-empty and equal once "-" is removed and letters are lowered.
bool _same(const Value& a, const Value& b);

// 18 random bytes as URL-safe Base64 without padding (24 characters). Throws ky::Error when the
// system's random source fails.
std::string _make_token();

// How long the saved-state check waits for a transfer's lock on the checkpoint database.
inline constexpr int SAVED_BUSY_MS = 2000;

class WebDesk : public std::enable_shared_from_this<WebDesk>, public PageCalls, public ServedApp {
  public:
    // Loads the settings, makes the thumbnail service (which starts its thread) and the device
    // watch (not started). Throws what those throw.
    explicit WebDesk(bool demo = false, bool background = false, Neighbours neighbours = {});
    ~WebDesk();
    WebDesk(const WebDesk&) = delete;
    WebDesk& operator=(const WebDesk&) = delete;

    // The record the page fetches at its start. Holds `_lock` while it asks the disk, the
    // autostart entry and the log; their errors reach the caller. Besides the program's state it
    // carries what the events told the page before (`_memory`): the run with its figures of the
    // moment, the countdown, the activity lines; and `mark`, the number of the last batch taken
    // before it, what was still queued being cut into a batch of its own. A page that starts
    // from it leaves those kinds out of the batches up to `mark`, which may reach it after the
    // snapshot: nothing counts twice and nothing older overwrites it. The figures come from the
    // transfer before `_lock` is taken. Any thread.
    Value snapshot();
    // The destination record of the `dest` setting. Any thread; takes no lock of its own.
    Value dest_info() const;
    // Stores the phase and tells the page {extra..., phase}, both under `_lock`. Any thread.
    void _set_phase(const std::string& new_phase, const Value& extra = Value::object());
    // Tells the page `payload` ({phase, ...}) under `_lock` when that is still the phase: for a
    // change whose event must wait for other events, made in an earlier hold. A change made since
    // was posted in its own hold, and the page must not hear the older phase after it. Any thread.
    void _post_phase_if_current(const Value& payload);
    // Moves the phase to `new_phase` and tells the page {extra..., phase}, in one hold of `_lock`,
    // only when the phase is one of `from`; answers whether it moved. A thread that decided on a
    // move in an earlier hold makes it this way, so a phase another thread set meanwhile (a stop,
    // a transfer start) is never overwritten by the older decision. Any thread.
    bool _move_phase(std::initializer_list<std::string_view> from, const std::string& new_phase,
                     const Value& extra = Value::object());

    // Transfers (transfer_start.cpp, transfer_coordinator.cpp, transfer_controls.cpp).
    // Checks that a transfer may start now and starts one of the library's items `ids` (whole
    // numbers, in order; unknown ids dropped) on the thread "transfer-coordinator"; answers
    // {ok: true} or {ok: false, message}. `library`, when given, is the library generation the ids
    // were chosen in: ids of any other library are refused, never read as this one's. Throws the
    // conversion error of an id, changing nothing. Any thread.
    Value _start_transfer(const Value& ids, bool auto_run, std::optional<std::uint64_t> library);
    // The same for ids of whatever library is current.
    Value start_transfer(const Value& ids, bool auto_run = false) {
        return _start_transfer(ids, auto_run, {});
    }
    // The page's call: `library` is the generation the page chose in (a whole number).
    Value start_transfer(const Value& ids, const Value& library, bool automatic) override;
    // The body of "transfer-coordinator": one run from keep-awake to the "done" phase and its
    // follow-ups. `device` is the library's phone as it was at the start.
    void _transfer_worker(const std::vector<MediaItem>& chosen, const Value& options, const LibraryDevice& device,
                          const dcim_scan::CancelEvent& cancel_event);
    // What the main steps of a run leave (transfer_coordinator.cpp).
    struct RunEnd;
    // The run's main steps, on the coordinator's thread: the destination, the receipt, the
    // controller over the callbacks of `reports`, published so that a stop or the phone's loss
    // reaches it, and its run; then the receipt closed (and removed when it holds no row). Their
    // errors end in the answer, never leave it.
    RunEnd _run_engine(const std::vector<MediaItem>& chosen, const Value& options,
                       const LibraryDevice& device, const dcim_scan::CancelEvent& cancel_event,
                       RunReports& reports);
    // What is on this PC at the end of a run: the phone paths of its `chosen` items there, and how
    // many items of its library are there.
    struct OnPcAtEnd {
        std::set<std::string> chosen;
        std::int64_t library = 0;
    };
    // An item is on this PC when the run saved or verified it, or when the destination `dest`
    // records it with a copy that is there now, unless the run's `summary` (none when its run
    // gave none) says that copy is none of the phone's file now (`_found_on_pc`). `run_library`
    // is the library the run started in (the chosen items are among its items) and `path_ids` its
    // path index. One read of the checkpoint; reads the disk, and the caller holds no lock.
    OnPcAtEnd _on_pc_at_end(const std::vector<MediaItem>& chosen, const Library& run_library,
                            const std::map<std::string, std::int64_t>& path_ids, const std::string& dest,
                            const std::string& udid, const pull_engine::transfer_summary* summary) const;
    // The run's `transfer_result` from its end, its reports and what is on the PC (`started`: the
    // clock when it began). The caller holds `_lock`.
    Value _run_result(const std::vector<MediaItem>& chosen, const Value& options,
                      const dcim_scan::CancelEvent& cancel_event, const RunEnd& end,
                      const RunReports& reports, const OnPcAtEnd& on_pc,
                      const std::map<std::string, std::int64_t>& path_ids, double started);
    // The follow-ups of a run that has told its end: the tray's notice, the saved-state check, the
    // way back to the library of a hidden automatic backup, and the phone back meanwhile taken up.
    void _after_run(const LibraryDevice& device);
    // Page calls on a running transfer; each acts only in its phases and is silent otherwise.
    void pause();
    void resume();
    void stop();
    // Tells `transfer` whether to hold or go on from the phase as it is now (paused or copying),
    // one call at a time. Pause and resume reach the controller after their hold of `_lock`, each
    // on its caller's thread, so two quick clicks could reach it in the other order than they
    // changed the phase; the call that comes last reads the phase last, so the engine ends where
    // the page does. Takes `_control_lock`, then `_lock` briefly; the caller holds neither.
    void _apply_pause_state(const std::shared_ptr<Transfer>& transfer);
    // Leaves "done" for "library" (or "idle" without a library).
    void back_to_library();
    // The tray notification that sums up a run that ended while the window was hidden.
    void _finished_notice(const LibraryDevice& device);
    // Posts a page event; for EmitMode::append the payload is a list. Any thread, also while
    // holding `_lock`.
    void emit(const std::string& kind, const Value& payload = nullptr, EmitMode mode = EmitMode::event);
    // The page event pump: one batch per cycle to the window until `_closing`. Runs on the thread
    // "ui-events"; start_pump() starts it.
    void _pump();
    void start_pump();
    // Everything queued, as the batch [[kind, payload], ...]: the batches kept for the next page
    // or cut by a snapshot first, then the events, then one pair per newest-wins or accumulating
    // kind. Empties the queue.
    Value _take_batch();
    // The same as the pump sends it: the batches ready (kept or cut), then what is queued as one
    // more, each with its number (batches are counted in the order they are taken).
    std::vector<NumberedBatch> _take_numbered_batches();
    // The queue's events and newest-wins pairs as one batch, emptying it. The caller holds
    // `_event_lock`.
    Value _take_queue();
    // Keeps batches that reached no page, the page having gone, to be sent first to the next.
    void _keep_for_next_page(std::vector<NumberedBatch> batches);
    // For the snapshot: what is queued becomes a batch of its own, and the number of the last
    // batch taken is the snapshot's mark. The caller holds `_event_lock`.
    std::uint64_t _cut_for_new_page();
    // Logs an activity line and posts it to the page with the local time, its control characters
    // escaped in both, since it may carry the phone's texts: one line stays one line. Any thread.
    // `warning` writes it to the log at WARNING: something the person should act on.
    void _log(const std::string& text, bool warning = false);
    // The thumbnail service's callback: posts "thumbs" [item_id, large, ok, library generation].
    void _thumb_ready(std::int64_t item_id, int size, bool ok, std::uint64_t library);

    // Device changes (device_changes.cpp). The watch's callback, on its thread "device-watch":
    // stores the record, tells the page, remembers the phone, and scans, takes the library's phone
    // back, clears the library or marks it offline.
    void _device_changed(const Value& state);
    // The library's phone is back: hold it, tell the page, rescan quietly or check for a backup.
    // Nothing when the offline mark is already gone (the other of the two ways below took it up).
    void _reattach(const Value& device);
    // The last record says the library's phone is back, but it came while a transfer was ending,
    // which kept the library's phone marked offline: it is taken up once the run is over.
    void _reattach_if_back();
    // The phone went away while in `phase_then`: cancel, stop safely, release, mark offline.
    void _lost(const std::string& phase_then);
    // The engine ended the running transfer because its phone's connection went away, perhaps
    // before the watch saw the phone go: the run ends as the phone's loss, marked and logged once
    // whichever of the two comes first.
    void _run_lost_phone();
    // Empties the library, the ids, the library's phone and the saved set; tells the page.
    void _clear_library();
    // The same, without telling the page or the thumbnails. The caller holds `_lock`.
    void _forget_library();
    // The phone `udid` replaced the library's: while another phone's library is still shown
    // ("library" or "done"), empties it and moves to "idle" in one hold; answers whether it did.
    bool _leave_library_of_other_phone(const std::string& udid);
    // A new library, or none: its ids name other items, so the old saved marks go and every check
    // under way is outdated. The caller holds `_lock`.
    void _begin_library_generation();
    // Page call: the watch looks again at once.
    void refresh_device() override;

    // Scans (scans.cpp). Starts a normal or quiet scan of the ready phone on the thread
    // "device-scan"; answers {ok: true} or {ok: false, message}. Any thread.
    Value scan(bool quiet = false) override;
    // Sets the running scan's (or transfer's) cancel event. Any thread; takes no lock.
    void cancel_scan() override;
    // The body of "device-scan".
    void _scan_worker(const DeviceTarget& target, const Value& device_record,
                      const dcim_scan::CancelEvent& cancel_event, bool quiet, std::uint64_t look);
    // {items: rows in id order, saved: ids ascending, savedVersion, generation: the library's,
    // device: the library's phone or null}.
    Value library_payload() override;
    // The "saved" event's payload {generation, version, ids}. The caller holds `_lock`.
    Value _saved_payload() const;

    // The saved-state check (saved_check.cpp). Starts one thread "saved-check" running
    // _check_saved and returns at once. Any thread; takes no lock of its own. Virtual so that a
    // test can count the checks a call starts.
    virtual void _refresh_saved(bool trigger_auto = false, std::optional<std::uint64_t> library = {});
    // The check on the calling thread: which items of the library are in the destination's
    // checkpoint with an output of the recorded size, less the copies the engine found damaged or
    // missing (copy_records::still_saved_pairs). Stores and posts "saved" only while its
    // generation is current; answers whether it then asked for the automatic-backup check. A scan
    // names the library generation it stored (`library`): read over since, the newer library's
    // scan asks for its own check, and this one does nothing.
    bool _check_saved(bool trigger_auto, int busy_ms = SAVED_BUSY_MS, std::optional<std::uint64_t> library = {});
    // The phone paths of `items` on this PC at the end of a run with that `summary` (or none), by
    // the answer both windows take (pull_engine::on_pc_after_run): those that the checkpoint of the
    // destination `dest` records for the phone `udid` with an output there now at its recorded
    // size, the check's own test, less those the engine found without a copy of the phone's file
    // now. None when there is no checkpoint or it cannot be read (then logged).
    std::set<std::string> _found_on_pc(const std::string& dest, const std::string& udid,
                                       const std::vector<MediaItem>& items,
                                       const pull_engine::transfer_summary* summary,
                                       int busy_ms = SAVED_BUSY_MS) const;
    // Makes every running check's result stale and `saved` no longer current (a new library, no
    // library, another destination, a transfer's end).
    void _outdate_saved();
    // Destination and setting changes (settings_changes.cpp), on the page call's thread; no lock.
    // The folder dialog, then the destination record; a chosen folder is stored and checked.
    Value choose_folder() override;
    // Stores one setting and applies what follows from it; answers the stored value.
    Value set_setting(const std::string& name, const Value& value) override;
    // The window's title bar colours; nothing while there is no window.
    void _style_title_bar(bool dark);

    // The window and the tray (window_lifecycle.cpp). The host's shown, loaded and closing
    // events, on threads of the host's own; on_closing answers whether the window may close.
    void on_shown();
    void on_ready();
    bool on_closing();
    // Without a tray icon a start in the background has nothing on screen: a notification (or,
    // without a notification service, a log line) says the program runs and how to open it.
    void _tell_running_without_tray();
    // The tray's "Open Kestrelyn" and a second instance's show request; a page that is gone is
    // loaded again.
    void show_window();
    // The window's page ended (its web process did; `reason` is WebKit's): logged, and the page
    // loaded again, unless it ended PAGE_ENDS_LIMIT times within PAGE_ENDS_WITHIN: then the person
    // is told, while the window is shown, that the window stopped working and how to get it
    // back. Whatever runs (a copy) goes on. On a thread of its own (page_ends.cpp).
    void on_page_ended(const std::string& reason);
    void hide_window();
    // Closes the window through the closing path; the tray, the page or the update install.
    void quit() override;
    // Closes the window through the closing path without asking: the system asked the program
    // to end (SIGTERM, SIGINT, SIGHUP), and nobody is there to answer. A running transfer still
    // stops safely first. GTK thread (the signal's source), or any thread.
    void terminate();
    // Whether closing the window only hides it: a tray icon, the `tray` setting and a phone for
    // automatic backup, and no quit asked for.
    bool _keeps_running();
    // When a transfer's coordinator still runs: stops the transfer, keeps the window and closes
    // it on the thread "safe-close" once the coordinator has ended (at most SAFE_STOP_LIMIT
    // later). Answers whether it did so.
    bool _close_after_safe_stop();
    // Automatic backup (auto_backup.cpp). Whether a key of the `auto_backup` setting names the
    // phone (by identity key).
    bool _auto_enabled(const std::string& udid);
    // Page call: turns automatic backup on or off for the library's phone, else the phone in hand;
    // {ok: true, phones: the new map} or {ok: false, message}. No lock held while storing.
    Value set_auto_backup(bool enabled) override;
    // The library's ids not in `saved`, in library order. The caller holds `_lock`.
    std::vector<std::int64_t> _new_items();
    // The automatic-backup check: starts a countdown (thread "auto-backup-start") of the new items
    // of the library's phone when it is set up for automatic backup (or `force`), and answers
    // whether it did. A saved-state check names the library generation it looked at
    // (`library_of_check`): read over since, the newer library's own check asks instead. Any thread.
    bool _maybe_auto_backup(bool force = false, std::optional<std::uint64_t> library_of_check = {});
    // The countdown: waits `delay` seconds on its cancel event, then starts the transfer of `fresh`,
    // ids of the library generation `library`; when the library changed meanwhile it checks again.
    void _auto_countdown(const std::shared_ptr<Event>& countdown, std::int64_t delay,
                         const std::vector<std::int64_t>& fresh, std::uint64_t library, bool force);
    // Page call: cancels a pending countdown. Any thread.
    void cancel_auto() override;
    // The tray's "Back up now": answered by the check after a look at the phone begun after the
    // press: its own quiet rescan, or one that follows the look under way, or the first look of a
    // phone still on its way. The check is forced and answers with one tray notice when nothing
    // starts. A copy that runs or a countdown that is pending is the backup asked for, and gets no
    // notice. A tray action thread.
    void backup_now();
    // Starts the look a waiting "Back up now" needs; when none can start and none is to come, it
    // is answered. Any thread; the caller holds no lock.
    void _look_for_backup();
    // A look failed or was cancelled: a "Back up now" waiting for it learns nothing of the phone,
    // and is told so. Any thread.
    void _backup_look_failed();
    // The phone of a waiting "Back up now" is gone before its look: it is told so. Any thread.
    void _backup_phone_left();
    // Where the phone stands for a "Back up now". The caller holds `_lock`.
    BackupPhone _backup_phone() const;
    // Whether a "Back up now" waits and the library in hand comes from a look begun after it. The
    // caller holds `_lock`.
    bool _backup_answer_due() const;
    // Whether a "Back up now" waits for a look begun after `look` (the number of a scan). The
    // caller holds `_lock`.
    bool _backup_waits_after(std::uint64_t look) const;
    // Shows a tray notice while there is a tray icon. Any thread; takes `_lock` only to read it.
    void _tray_notice(const std::string& title, const std::string& text);
    // The loop of the thread "auto-backup": every 60 s, a quiet rescan of the library's phone
    // once AUTO_RECHECK has passed since its last check; returns at the first look after `_closing`.
    void _auto_timer();
    // When the phone was last checked (monotonic seconds, 0 when never) and stamping it now; the
    // caller holds `_lock`.
    double _auto_checked_at(const std::string& udid) const;
    void _stamp_auto_check(const std::string& udid);

    // The preview of an item's saved copy (saved_preview.cpp), `library` being the generation of
    // the transfer's ids: for one of the last few saved, a small JPEG made once from the copy
    // (kept among at most SAVED_PREVIEW_CAP); else the phone thumbnail of that very item. A
    // server request thread; takes `_lock` only to read.
    std::optional<std::filesystem::path> saved_preview(std::uint64_t library, std::int64_t item_id) override;

    // Updates (update_flow.cpp): the delayed automatic check on "update-check", a check on its
    // own "update-check" thread, the skip, and the download and start of the installer on
    // "update-install". Any thread.
    void _update_timer();
    void check_update(bool manual = true) override;
    void skip_update() override;
    bool install_update() override;

    // Start at login and opening things (opening.cpp), on the page call's thread; no lock.
    Value set_launch_at_login(bool enabled) override;
    Value open_path(const std::string& which) override;
    bool open_link(const std::string& which) override;

    // The page bridge's and the local server's calls that reach the thumbnail service
    // (web_desk_page.cpp). Any thread; `_lock` only to read which library is current.
    // Nothing is queued for the ids of another library than `library`.
    std::vector<std::int64_t> want_thumbs(const std::vector<std::int64_t>& ids, ThumbSize size,
                                          std::optional<std::uint64_t> library) override;
    // The cached thumbnail of the item `item_id` of the library generation `library`, found by
    // what the item is (phone, path, size), so it is that item's picture or none.
    std::optional<std::filesystem::path> cached_thumb(std::uint64_t library, std::int64_t item_id,
                                                      ThumbSize size) override;
    std::string page_token() const override { return token; }
    bool demo_mode() const override { return demo; }

    const Neighbours neighbours;

    // Fields in the order the constructor sets them.
    std::atomic<std::shared_ptr<WindowHost>> window;  // set once by the start-up
    const bool demo;
    std::atomic<bool> visible;
    std::shared_ptr<TrayIcon> tray;  // under _lock
    std::atomic<bool> quitting{false};
    bool started = false;
    bool refreshing = false;
    std::optional<std::string> offline;
    std::optional<double> offline_since;
    bool auto_run = false;
    std::shared_ptr<Event> _auto_cancel;
    std::map<std::string, double> _auto_last;  // udid to the monotonic time of its last check
    // A "Back up now" waiting for a look at the phone: the number of looks begun before it was
    // asked (`_looks_begun`). The first automatic-backup check of a library read by a later look
    // answers it and is forced by it; a failed look or a phone gone answers it at once. Presses
    // while one waits join it: the latest sets the look that answers them all.
    std::optional<std::uint64_t> _backup_asked;
    std::atomic<bool> _told_tray{false};
    // The desktop shows no tray icons (making the icon failed): closing the window quits.
    std::atomic<bool> no_tray{false};
    std::atomic<bool> _terminating{false};  // terminate() asked: no question at closing
    std::atomic<SafeClose> _safe_close{SafeClose::none};
    // When the window's page ended (monotonic seconds), those within PAGE_ENDS_WITHIN of the
    // latest. Under _lock.
    std::deque<double> _page_ends;
    const std::string token;
    Settings settings;
    std::recursive_mutex _lock;
    std::mutex _event_lock;
    // Orders the controller's pause and resume calls (`_apply_pause_state`); taken before `_lock`,
    // never while holding it.
    std::mutex _control_lock;
    std::vector<Value> _events;       // [kind, payload] pairs, under _event_lock
    Value _latest = Value::object();  // kind to payload, in first-posting order, under _event_lock
    // Batches taken from the queue but not sent yet (a page went away from them, or a snapshot
    // cut them), in order, under _event_lock.
    std::deque<NumberedBatch> _ready;
    PageMemory _memory;                // what the posts told a page, under _event_lock
    std::uint64_t _batches_taken = 0;  // under _event_lock
    // The number of the last batch taken before the latest snapshot; none before the first.
    std::optional<std::uint64_t> _snapshot_mark;  // under _event_lock
    Event _wake;
    std::atomic<bool> _closing{false};
    std::string phase = "idle";
    Value device = {{"state", "searching"}};
    Library library;
    std::map<std::string, std::int64_t> _path_ids;
    std::optional<LibraryDevice> library_device;
    std::set<std::int64_t> saved;
    std::uint64_t _saved_generation = 0;  // raised by _outdate_saved, under _lock
    // Raised for every new library and when it is cleared: picture addresses and the page's
    // calls name ids of one generation. Under _lock.
    std::uint64_t _library_generation = 0;
    // Scans begun, normal or quiet, each numbered by it; and the number of the scan that read the
    // library in hand (0 without one). Under _lock.
    std::uint64_t _looks_begun = 0;
    std::uint64_t _library_look = 0;
    // The device watch has reported at least once: before that, `device` is the starting record,
    // which says nothing of a phone being there. Under _lock.
    bool _watch_reported = false;
    // `saved` was stored by a check begun after the last change of library, destination or
    // transfer; the automatic backup counts only from such a set. Under _lock.
    bool _saved_current = false;
    std::uint64_t _saved_version = 0;  // raised by every store of `saved`, under _lock
    std::uint64_t _run_library = 0;    // the library generation of the current or last transfer, under _lock
    dcim_scan::CancelEvent cancel;
    std::shared_ptr<Transfer> controller;
    // The figures and clock of the running transfer's progress events, set with `controller`;
    // pause and resume stop and restart its clock. Under _lock.
    std::shared_ptr<CopyProgress> _copy_progress;
    // Posts the running transfer's figures of the moment as the page's "progress", set with
    // `controller`; a pause posts the figures it stopped at. Called without any lock. Under _lock.
    std::function<void()> _post_progress;
    // Set when the latest transfer's coordinator has ended, follow-ups and all; none before the
    // first transfer. Closing waits for it.
    std::shared_ptr<Event> _run_ended;
    std::optional<std::string> scan_failed_for;
    Value result = nullptr;
    bool disconnected = false;
    SavedFiles saved_files;
    std::unique_ptr<Thumbs> thumbs;
    std::unique_ptr<Watch> monitor;
    std::unique_ptr<SavedPreviews> saved_previews;
    std::optional<updates::Update> update;
    bool _update_busy = false;
};

}  // namespace ky::webdesk
