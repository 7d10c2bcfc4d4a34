// What the window does while a transfer runs and when it ends: saved copies, the three outcomes
// (needs attention, stopped, success), Pause and Resume, and the retry of the failed files.

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "classic/app_window.h"
#include "classic/transfer_coordinator.h"
#include "media/media_scan.h"

namespace ky::classic {
namespace {

constexpr const char* no_completion_report =
    "The transfer ended without a completion report. Review the activity and try again.";

std::string count_text(std::int64_t count) {
    return dcim_scan::format_count(count);
}

// The caption above the issues list after a run that saved everything: the photos kept as HEIC
// without their JPEG are the only rows then.
std::string success_caption(std::int64_t without_jpeg) {
    if (without_jpeg == 0) return "All selected files were saved successfully.";
    return "All selected files were saved. " +
           (without_jpeg == 1
                ? std::string("1 photo was saved as HEIC without its JPEG; the list below says why.")
                : count_text(without_jpeg) +
                      " photos were saved as HEIC without their JPEG; the list below says why.");
}

bool names_regular_file(const std::optional<std::string>& path) {
    if (!path || path->empty()) return false;
    std::error_code unreadable;
    return std::filesystem::is_regular_file(*path, unreadable);
}

// The failed items without those in `on_pc`, in their order.
std::vector<transfer_item> still_missing(const std::vector<transfer_item>& failed,
                                         const std::set<std::string>& on_pc) {
    std::vector<transfer_item> missing;
    for (const transfer_item& item : failed)
        if (!on_pc.contains(item.first)) missing.push_back(item);
    return missing;
}

}  // namespace

void AppWindow::_withdraw_failed_rows(const std::set<std::string>& on_pc) {
    for (const std::string& remote : on_pc) {
        const auto rows = _failed_rows.find(remote);
        if (rows == _failed_rows.end()) continue;
        for (const std::string& row : rows->second) {
            if (interp_.call({issues_tv, "exists", row}).text() != "1") continue;
            interp_.call({issues_tv, "delete", row});
            _issue_rows.erase(row);
        }
    }
    _failed_rows.clear();
}

void AppWindow::_saved_photo(const std::string& device_id, const pull_engine::saved_file_result& result) {
    report_saved_photo(*_events, _thumbnail_loader.get(), device_id, result);
}

void AppWindow::_transfer_finished(const window_events::TransferDone& done) {
    _xfer_controller.store(nullptr);
    // Only a receipt that is there to open is offered.
    _manifest_path.reset();
    if (names_regular_file(done.manifest_path)) _manifest_path = *done.manifest_path;
    // A failed item whose copy is in the destination is no failure of this run: neither counted,
    // listed nor retried.
    _failed_items = still_missing(done.failed, done.failed_on_pc);
    _withdraw_failed_rows(done.failed_on_pc);
    // A run that ended because its phone's connection went away is the phone's loss, also when the
    // engine noticed it before the presence watcher did: the window lets the phone go as for a loss
    // seen while copying (once: the watcher's later report is of a generation it no longer takes),
    // and the run ends stopped, its loss no problem of its own.
    const std::optional<std::string> connection_lost =
        done.summary ? done.summary->connection_lost : std::nullopt;
    if (connection_lost) _presence_probe_changed(_presence_generation, false);

    std::optional<std::string> error = done.error;
    if (!done.summary && (!error || error->empty()) && !done.cancelled) error = no_completion_report;
    const transfer_summary summary = done.summary.value_or(transfer_summary{});
    std::vector<std::string> errors = summary.errors;
    if (connection_lost) std::erase(errors, *connection_lost);
    if (error && !error->empty()) errors.push_back(*error);
    const bool stopped = done.cancelled || summary.stopped || connection_lost.has_value();
    const auto failed_on_pc = static_cast<std::int64_t>(done.failed.size() - _failed_items.size());
    const std::int64_t failed_count = done.summary ? std::max<std::int64_t>(0, summary.failed - failed_on_pc)
                                                   : static_cast<std::int64_t>(_failed_items.size());

    _state = (!stopped && failed_count == 0 && errors.empty()) ? "complete" : "idle";

    const auto status = [this](const std::string& text) {
        interp_.call({status_label, "configure", "-text", text});
    };
    const auto percent = [this](const std::string& text) {
        interp_.call({percent_label, "configure", "-text", text});
    };
    if (!errors.empty() || failed_count != 0) {
        status("Your transfer needs attention.");
        detail_var->set(count_text(summary.copied) + " copied · " + count_text(summary.skipped) +
                        " verified from earlier transfers · " + count_text(failed_count) +
                        " failed. Review the details below.");
        // The failed files' own rows came with their "failed" events; these are the run's errors.
        for (const std::string& text : errors) {
            _add_issue_row("Transfer / recovery", text);
            _append_log(text, "err");
        }
        interp_.call(
            {issues_caption, "configure", "-text", "Fix the issue, then retry. Completed copies are kept."});
        interp_.call({tabs, "select", issues_tab});
        percent("Needs attention");
    } else if (stopped) {
        status("Stopped safely.");
        // Already saved: what the run verified, and what it did not reach or failed but is on the
        // PC all the same.
        detail_var->set(count_text(summary.copied) + " files copied · " +
                        count_text(summary.skipped + failed_on_pc + done.left_on_pc) +
                        " already saved. Start again with the same options to resume.");
        percent("Stopped");
    } else {
        status("Your memories are home.");
        std::string detail = count_text(summary.copied) + " files copied · " + count_text(summary.skipped) +
                             " verified from earlier transfers";
        // Photos kept as HEIC without their JPEG are saved, but not as asked: the line points to
        // their rows, which say why.
        if (_saved_without_jpeg)
            detail += " · " + count_text(_saved_without_jpeg) + " saved without JPEG (see Needs attention)";
        detail_var->set(detail + ". Open your folder to enjoy them.");
        interp_.call({progress, "configure", "-value", 100});
        percent("100%");
        interp_.call({issues_caption, "configure", "-text", success_caption(_saved_without_jpeg)});
        _append_log("Transfer finished successfully.", "good");
    }
    _refresh_controls();
}

void AppWindow::_on_pause() {
    // While preparing there is no controller yet to pause.
    const std::shared_ptr<TransferControl> controller = _xfer_controller.load();
    if (!controller || (_state != "copying" && _state != "paused")) return;
    if (_state == "paused") {
        // The figures' clock counts copying only: it stands still with the pause.
        if (_run_figures) _run_figures->resume();
        controller->resume();
        _state = "copying";
        interp_.call({status_label, "configure", "-text", "Saving your memories…"});
    } else {
        if (_run_figures) _run_figures->pause();
        controller->pause();
        _state = "paused";
        interp_.call({status_label, "configure", "-text", "Paused. Take your time."});
    }
    _refresh_controls();
}

void AppWindow::_on_retry_failed() {
    if (_busy() || _closing || _device_unavailable || _failed_items.empty() || !_retry_settings) return;
    // A new run with a new controller: a controller never runs twice.
    _start_transfer(_failed_items, *_retry_settings);
}

}  // namespace ky::classic
