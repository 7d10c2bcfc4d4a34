#pragma once
// The window's event channel: what worker threads send to the Tk thread, one struct per kind, and
// the channel that carries them. Threads and component callbacks hold the channel by shared_ptr,
// never the window, so a post before, during or after the window's life is harmless.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "classic/classic_services.h"
#include "media/media_scan.h"

namespace ky::classic {

namespace window_events {

// An Activity line; its tag picks the colour ("info", "good", "warn", "err").
struct Log {
    std::string message;
    std::string tag = "info";
};
// The transfer's overall percentage. Newest wins.
struct Progress {
    double pct = 0.0;
};
// The transfer's running figures. Newest wins.
struct Stats {
    std::int64_t files_done = 0;
    std::int64_t files_total = 0;
    double files_per_second = 0.0;
    std::int64_t bytes_done = 0;
    std::int64_t bytes_total = 0;
    double bytes_per_second = 0.0;
    // The time left at that pace; none while it cannot be told (no pace yet, or reconnecting).
    std::optional<double> seconds_left;
    // The copy waits for its phone, which has stopped answering or is being reconnected.
    bool waiting_for_phone = false;
};
// The end of a scan: a result, or an error text (with support details after a failure), or cancelled.
struct ScanDone {
    std::optional<dcim_scan::scan_result> result;
    std::optional<std::string> error;
    bool cancelled = false;
    std::optional<std::string> support_details;
};
// The scan's counts so far and the bytes found. Newest wins.
struct ScanStats {
    std::map<std::string, std::int64_t> totals;
    std::int64_t size = 0;
};
// The latest saved photo's local path and its decoded preview, if one could be made. Newest wins.
struct Thumbnail {
    std::string path;
    DecodedImage preview;
};
// A phone photo whose local copy was saved.
struct SavedPhoto {
    std::string device_id;
    std::string remote_path;
    std::string local_path;
    std::optional<std::string> warning{};  // saved, but not as asked (a HEIC kept without its JPEG): why
};
// The preview window's loaded picture for a request.
struct Lightbox {
    int token = 0;
    DecodedImage image;
    std::optional<std::string> error;
};
// The preview window's picture rendered at a new size.
struct PreviewRender {
    std::pair<int, int> token;
    DecodedImage image;
    double ratio = 1.0;
};
// The transfer controller exists and runs.
struct TransferStarted {};
// The end of a transfer.
struct TransferDone {
    std::optional<transfer_summary> summary;
    std::optional<std::string> error;
    std::vector<transfer_item> failed;
    std::optional<std::string> manifest_path;
    bool cancelled = false;
    // The phone paths among `failed` whose copy is in the destination at the run's end, of the
    // phone's file as it is now: none that the summary names as changed on the phone or as
    // without an intact copy.
    std::set<std::string> failed_on_pc{};
    // How many of the run's items it neither saved, verified nor failed (left by a stop or a lost
    // phone) have their copy in the destination at its end, by the same answer.
    std::int64_t left_on_pc = 0;
};
// A presence answer of the given watch generation: present, gone, or no answer in time.
struct PresenceProbe {
    long generation = 0;
    std::optional<bool> present;
};
// What the device watch sees plugged in now.
struct DeviceSeen {
    SeenDevice device;
};
// One file that could not be saved, as its report is posted.
struct Failed {
    std::string remote;
    std::string reason;
};
// Failure reports posted one after another, in their order, as the channel queues them: a run that
// fails every file still queued (refused for space, say) reports thousands at once, and one
// queued event for many of them lets the window list them all in a tick or two rather than at the
// pump's pace of 150 events a tick.
struct FailedFiles {
    std::vector<Failed> files;
};

}  // namespace window_events

using WindowEvent =
    std::variant<window_events::Log, window_events::Progress, window_events::Stats, window_events::ScanDone,
                 window_events::ScanStats, window_events::Thumbnail, window_events::SavedPhoto,
                 window_events::Lightbox, window_events::PreviewRender, window_events::TransferStarted,
                 window_events::TransferDone, window_events::PresenceProbe, window_events::DeviceSeen,
                 window_events::Failed, window_events::FailedFiles>;

// Safe from any thread. High-rate kinds (progress, stats, scan counts, thumbnail) and what the
// device watch sees keep only their newest value until the window takes them; every other event
// waits in one FIFO in posting order. Failure reports that follow one another wait together in one
// "FailedFiles" event of at most `failed_gathered` reports. Activity lines are dropped while the
// FIFO already holds `log_limit` events, so a flood of lines cannot grow the queue without bound;
// no other kind is ever dropped.
class EventChannel {
public:
    static constexpr std::size_t log_limit = 1500;
    static constexpr std::size_t failed_gathered = 200;

    void post(WindowEvent event);
    // The newest-wins events not yet taken, in the order their kinds were first stored since the
    // last take; the slots are empty afterwards.
    std::vector<WindowEvent> take_latest();
    // The oldest queued event, if any.
    std::optional<WindowEvent> take_queued();
    std::size_t queued() const;

private:
    mutable std::mutex mutex_;
    std::vector<WindowEvent> latest_;  // at most one per newest-wins kind
    std::deque<WindowEvent> queue_;
};

// An Activity line: logged at once on the calling thread (ERROR for "err", WARNING for "warn",
// INFO otherwise) and posted for the Activity log. Safe from any thread; the window's
// _append_log and its workers, which hold only the channel, both write lines through it. The
// line's control characters are escaped for the log and the Activity tab alike, since it may carry
// the phone's texts: one line stays one line.
void append_log(EventChannel& channel, const std::string& text, const std::string& tag = "info");

}  // namespace ky::classic
