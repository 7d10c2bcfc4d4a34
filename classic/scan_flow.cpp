// The scan flow: "Scan my device" (and Ctrl+R) drops the previous scan, runs one scan of the
// phone on the thread "device-scan", and shows its outcome: a library, a stopped scan, or a
// failure with a row in "Needs attention" and a hint chosen by the connection support check.

#include <exception>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <variant>

#include "classic/app_window.h"
#include "classic/error_text.h"
#include "classic/human_size.h"
#include "classic/palette.h"
#include "core/error.h"
#include "core/log.h"

namespace ky::classic {
namespace {

using window_theme::ACCENT;
using window_theme::MUTED;

constexpr const char* support_found_hint =
    "Apple support was found. Check the cable, unlock your device, and accept Trust.";
// usbmuxd is what sees the phone on Linux.
constexpr const char* support_unconfirmed_hint =
    "Apple support could not be confirmed. If usbmuxd is installed, check that it can see your device.";

// What the scan thread owns: the window's channel and this scan's cancel event by shared_ptr,
// and copies of the two services it calls. Never the window.
struct ScanWork {
    std::shared_ptr<EventChannel> channel;
    std::shared_ptr<Event> cancel;
    std::function<dcim_scan::scan_result(const dcim_scan::ScanOptions&)> scan;
    std::function<DriverCheckResult()> check_support;
};

// The connection support status after a failed scan, or none when the check itself failed.
std::optional<std::string> support_status(const ScanWork& work) {
    try {
        const DriverCheckResult checked = work.check_support();
        const auto status = checked.details.find("status");
        return status == checked.details.end() ? std::string() : status->second;
    } catch (...) {
        log_exception(*logger("gui"), spdlog::level::err, "Apple support inventory failed",
                      std::current_exception());
        return std::nullopt;
    }
}

void run_scan(const ScanWork& work) {
    EventChannel& channel = *work.channel;
    dcim_scan::ScanOptions options;
    options.log_callback = [channel = work.channel](const std::string& line) { append_log(*channel, line); };
    options.stats_callback = [channel = work.channel](const dcim_scan::ScanCounts& counts,
                                                      std::int64_t size) {
        channel->post(window_events::ScanStats{
            {{"total", counts.total}, {"photos", counts.photos}, {"videos", counts.videos}}, size});
    };
    options.cancel_event = work.cancel;
    options.include_metadata = true;

    std::exception_ptr failure;
    std::string text;
    try {
        dcim_scan::scan_result result = work.scan(options);
        channel.post(
            window_events::ScanDone{std::move(result), std::nullopt, work.cancel->is_set(), std::nullopt});
        return;
    } catch (const dcim_scan::ScanCancelled&) {
        channel.post(window_events::ScanDone{std::nullopt, std::nullopt, true, std::nullopt});
        return;
    } catch (const ExitRequest&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
        text = error_text(failure);
    }
    log_exception(*logger("gui"), spdlog::level::err, "Device scan failed", failure);
    // A scan being stopped failed because of the stop: the phone's support is not in question.
    std::optional<std::string> status;
    if (!work.cancel->is_set()) status = support_status(work);
    channel.post(window_events::ScanDone{std::nullopt, text, work.cancel->is_set(), status});
}

}  // namespace

void AppWindow::_invalidate_scan() {
    if (_busy()) return;
    _close_lightbox(true);
    _saved_previews.clear();
    _state = "idle";
    _forget_library();
    for (const std::string& value : metric_values) interp_.call({value, "configure", "-text", "—"});
    interp_.call(
        {preview_caption, "configure", "-text", "Filters changed. Scan again to refresh your library."});
    interp_.call({status_label, "configure", "-text", "Find the memories you want."});
    detail_var->set("Your filters are ready. Scan your device to see matching files.");
    _refresh_controls();
}

void AppWindow::_on_scan() {
    if (_busy() || _closing) return;
    // The library built after the scan uses the filters of this moment.
    _scan_filters = _current_filters();
    _invalidate_scan();

    interp_.call({"pack", "forget", connection_help});
    last_device_info.reset();
    storage_var->set("Storage available after scan");
    device_detail_var->set("");
    _storage_fraction = 0.0;
    _draw_storage();
    interp_.call({device_label, "configure", "-text", "●  Connecting…", "-foreground", ACCENT});
    _presence_generation = _presence->clear();
    // The phone the watch sees is the one the scan will take: USB first, as the scan chooses.
    if (_seen_device && _seen_device->state == "ready" && !_seen_device->held)
        hold_device(_seen_device->udid, _seen_device->connection_type);
    _failed_items.clear();
    _retry_settings.reset();
    _clear_issue_rows();
    interp_.call({issues_caption, "configure", "-text", "No issues to report."});

    _state = "scanning";
    _job_kind = "scan";
    // Each scan has an event of its own: a later scan's event never reaches this one's worker.
    _cancel_event = std::make_shared<Event>();
    interp_.call({status_label, "configure", "-text", "Discovering your library…"});
    detail_var->set("Keep your device unlocked. Large libraries can take a little longer.");
    interp_.call({percent_label, "configure", "-text", "Scanning"});
    interp_.call({progress, "configure", "-mode", "indeterminate"});
    interp_.call({progress, "start", 15});
    _refresh_controls();

    ScanWork work{_events, _cancel_event, services_.scan_media_afc, services_.sanity_check_with_details};
    try {
        start_job("device-scan", [work = std::move(work)] { run_scan(work); });
    } catch (...) {
        // No thread, so no outcome will ever arrive: the failure is shown now, not left "scanning".
        const std::exception_ptr failure = std::current_exception();
        _scan_finished(window_events::ScanDone{std::nullopt, error_text(failure), false, std::nullopt});
        std::rethrow_exception(failure);
    }
}

void AppWindow::_scan_finished(const window_events::ScanDone& done) {
    // Whatever fails while the outcome is shown, the controls must leave "scanning": otherwise
    // the window would sit idle with Scan disabled and Stop enabled. The error still goes on to
    // the window's error report.
    try {
        interp_.call({progress, "stop"});
        interp_.call({progress, "configure", "-mode", "determinate", "-value", 0});
        interp_.call({percent_label, "configure", "-text", ""});
        _state = "idle";
        if (done.cancelled)
            show_scan_stopped();
        else if (done.error && !done.error->empty())
            show_scan_failed(*done.error, done.support_details);
        else if (done.result)
            show_scan_result(*done.result);
    } catch (...) {
        _refresh_controls();
        throw;
    }
    _refresh_controls();
}

void AppWindow::show_scan_stopped() {
    interp_.call({status_label, "configure", "-text", "Scan stopped."});
    detail_var->set("You can scan again whenever you’re ready.");
    interp_.call({device_label, "configure", "-text", "●  Ready to connect", "-foreground", ACCENT});
    release_device();
    // A phone still plugged in is shown as such, not as one to connect.
    show_seen_device();
}

void AppWindow::show_scan_failed(const std::string& error, const std::optional<std::string>& support_status) {
    interp_.call({status_label, "configure", "-text", "We couldn’t finish the scan."});
    detail_var->set(
        "Check the cable, unlock your device and tap Trust, then scan again. See Needs attention for "
        "details.");
    interp_.call({device_label, "configure", "-text", "●  Connection needs attention", "-foreground", MUTED});
    release_device();
    _add_issue_row("Device scan", error);
    interp_.call(
        {issues_caption, "configure", "-text", "The scan could not finish. Your files are unchanged."});
    interp_.call({tabs, "select", issues_tab});
    _append_log(error, "err");
    interp_.call({connection_help_label, "configure", "-text",
                  support_status == "detected" ? support_found_hint : support_unconfirmed_hint});
    // Above the list: before the frame that holds it.
    const std::string list_frame = interp_.call({"winfo", "parent", issues_tv}).text();
    interp_.call(
        {"pack", connection_help, "-fill", "x", "-pady", tk::Obj::list({0, 8}), "-before", list_frame});
}

void AppWindow::show_scan_result(const dcim_scan::scan_result& result) {
    const dcim_scan::DeviceInfo& info = result.device_info;
    const std::vector<MediaItem>& items = std::get<std::vector<MediaItem>>(result.items);
    last_device_info = info;
    _device_unavailable = false;
    const std::string transport = info.ConnectionType.empty() ? "USB" : info.ConnectionType;
    _presence_generation = _presence->watch(info.UDID, transport);
    hold_device(info.UDID, transport);
    show_device_connected();
    _update_device_storage(info);
    _fill_preview(items, _scan_filters);

    // By phone path: a path the scan listed twice counts once.
    const std::int64_t total_size =
        std::accumulate(_library.items().begin(), _library.items().end(), std::int64_t{0},
                        [](std::int64_t sum, const MediaItem& item) { return sum + item.size(); });
    // The scan's own count, before any filter of the library view.
    const std::string count = dcim_scan::format_count(static_cast<std::int64_t>(items.size()));
    if (!items.empty()) {
        interp_.call({status_label, "configure", "-text", "Your memories are ready to move."});
        detail_var->set("Scan complete · " + count +
                        " files available on this device. Photos may show additional cloud-only items.");
    } else {
        interp_.call({status_label, "configure", "-text", "No matching files found."});
        detail_var->set("Try All media with no date filters. Files must be stored on your device to appear.");
    }
    interp_.call({tabs, "select", files_tab});
    _append_log(
        "Scan complete: " + count + " files, " + utils::human_size(static_cast<double>(total_size)) + ".",
        "good");
}

}  // namespace ky::classic
