#include "classic/transfer_coordinator.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "app/data_paths.h"
#include "classic/error_text.h"
#include "core/error.h"
#include "core/log.h"
#include "transfer/progress_ticker.h"
#include "transfer/saved_copies.h"

namespace ky::classic {
namespace {

// How long the end of a run waits for a transfer that writes the destination's checkpoint.
constexpr int saved_check_busy_ms = 2000;

const std::shared_ptr<spdlog::logger>& gui_log() {
    static const std::shared_ptr<spdlog::logger> log = logger("gui");
    return log;
}

// The destination with every missing parent; a folder that is already there is fine, anything
// else at that name is not.
void make_destination(const std::filesystem::path& dest) {
    std::error_code failed;
    std::filesystem::create_directories(dest, failed);
    if (!failed && !std::filesystem::is_directory(dest, failed) && !failed)
        failed = std::make_error_code(std::errc::not_a_directory);
    if (failed)
        throw OsError(failed.value(),
                      "Could not create the folder " + dest.string() + ": " + failed.message());
}

// Posts the run's figures now as the window's "stats": the engine's statistics raised to what has
// been read of the files being copied, the phone's recent pace over the run's clock that leaves
// pauses out, and the time left to read at that pace, or that the copy waits for its phone. Never
// the engine's own rate, which is the average of the whole run.
void post_figures(EventChannel& events, pull_engine::RunFigures& figures, const ControllerSlot& slot) {
    const std::shared_ptr<TransferControl> controller = slot.load();
    const pull_engine::copy_figures shown =
        figures.figures(controller ? controller->figures_now() : pull_engine::live_progress{});
    const double files_per_second = shown.elapsed > 0 ? static_cast<double>(shown.completed) / shown.elapsed : 0.0;
    events.post(window_events::Stats{shown.completed, shown.total, files_per_second, shown.bytes,
                                     shown.bytes_total, shown.speed, shown.eta, shown.reconnecting});
}

// The engine's callbacks: each only posts to the window, logs or counts, from whichever engine
// thread calls it. No worker status is asked for: the window lists no workers.
pull_engine::TransferOptions controller_options(const TransferRun& run,
                                                const std::shared_ptr<pull_engine::RunFigures>& figures,
                                                const std::shared_ptr<TransferReceipt>& receipt) {
    const TransferSettings& settings = run.settings;
    std::shared_ptr<EventChannel> events = run.events;
    std::shared_ptr<ThumbnailLoading> thumbnails = run.thumbnails;
    const ControllerSlot slot = run.controller_slot;
    const std::string device_id = settings.device_id.value_or("");
    return pull_engine::TransferOptions{
        .items = run.items,
        .dest_root = settings.dest_root,
        .progress_callback = [events](double percent) { events->post(window_events::Progress{percent}); },
        .log_callback = [events](const std::string& line) { append_log(*events, line); },
        // Called by the engine under its own lock, which the figures of the moment take again on
        // the same thread.
        .stats_callback =
            [events, figures, slot](std::int64_t files_done, std::int64_t files_total, double,
                                    std::int64_t bytes_done, std::int64_t bytes_total, double) {
                figures->stats(files_done, files_total, bytes_done, bytes_total);
                post_figures(*events, *figures, slot);
            },
        .num_workers = pull_engine::WholeNumber(settings.num_workers),
        .flatten = settings.flatten,
        .convert_heic = settings.convert_heic,
        .delete_heic_after_convert = settings.delete_heic_after_convert,
        .keep_heic_original = settings.keep_heic_original,
        .success_callback =
            [events, thumbnails, device_id, figures](const pull_engine::saved_file_result& result) {
                if (!result.reused) figures->add_copied(result.bytes);
                report_saved_photo(*events, thumbnails.get(), device_id, result);
            },
        .failed_callback =
            [events](const std::string& remote, const std::string& reason) {
                events->post(window_events::Failed{remote, reason});
            },
        .manifest_writer = receipt ? receipt->writer() : pull_engine::ManifestWriter{},
        .device_id = settings.device_id,
        .connection_type = settings.connection_type,
    };
}

// Removes the receipt of a run that wrote no row: a header alone says nothing the window does not,
// and the receipt button would offer it. A Stop that came before the controller was built keeps
// it: the controller was stopped before its run, and the empty receipt is the record of that run.
// True when the file is gone.
bool drop_rowless_receipt(const TransferReceipt& receipt, const std::string& path, bool stopped_before_run) {
    if (stopped_before_run || receipt.rows() != 0) return false;
    std::error_code kept;
    return std::filesystem::remove(path, kept);
}

// The failed items whose copy is in the destination now: the engine fails every item still queued
// once its run has an error (a refusal for space, a lost phone), those saved long before too.
// Their checkpoint row of this phone, with its phone path and size, and an output file at its
// recorded size say so. An item whose phone file changed since the scan is not among them: its
// recorded copy is of the phone's earlier file. Asked on this thread, never the window's.
std::set<std::string> failed_yet_saved(const TransferSettings& settings,
                                       const std::vector<transfer_item>& failed,
                                       const std::optional<transfer_summary>& summary) {
    if (failed.empty() || !settings.device_id) return {};
    std::vector<transfer_item> unchanged = failed;
    if (summary) {
        const std::set<std::string> changed(summary->changed_on_phone.begin(),
                                            summary->changed_on_phone.end());
        std::erase_if(unchanged,
                      [&changed](const transfer_item& item) { return changed.contains(item.first); });
    }
    try {
        const std::optional<std::filesystem::path> state_dir =
            data_paths::existing_state_dir(std::filesystem::path(settings.dest_root));
        if (!state_dir) return {};
        return copy_records::still_saved_paths(*state_dir, *settings.device_id, unchanged,
                                               saved_check_busy_ms);
    } catch (...) {
        log_exception(*gui_log(), spdlog::level::err, "Could not read earlier transfers",
                      std::current_exception());
    }
    return {};
}

}  // namespace

std::string receipt_name(std::chrono::local_seconds now, const std::string& hex8) {
    const std::chrono::local_days day = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{now - day};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02u_%02d%02d%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return "transfer_" + std::string(stamp) + "_" + hex8 + ".csv";
}

void report_saved_photo(EventChannel& events, ThumbnailLoading* thumbnails, const std::string& device_id,
                        const pull_engine::saved_file_result& result) {
    if (result.warning) {
        const std::string name = std::filesystem::path(result.remote_path).filename().string();
        append_log(events, name + ": " + *result.warning, "warn");
    }
    events.post(window_events::SavedPhoto{device_id, result.remote_path, result.local_path, result.warning});
    if (thumbnails) thumbnails->request(result.local_path);
}

void coordinate_transfer(const TransferRun& run) {
    std::optional<transfer_summary> summary;
    std::optional<std::string> error;
    std::shared_ptr<TransferReceipt> receipt;
    std::optional<std::string> receipt_path;
    std::shared_ptr<TransferControl> controller;
    bool stopped_before_run = false;
    const std::shared_ptr<pull_engine::RunFigures> figures =
        run.figures ? run.figures : std::make_shared<pull_engine::RunFigures>(run.clock);

    try {
        // A Stop that came before this thread began leaves no trace on the disk.
        if (!run.cancel_event->is_set()) {
            const std::filesystem::path dest = run.settings.dest_root;
            make_destination(dest);
            if (run.settings.report) {
                // Kept before the file is made, so that a failed creation still says where.
                receipt_path = (dest / receipt_name(run.local_now(), run.random_hex8())).string();
                receipt = run.make_receipt(*receipt_path);
            }
            controller = run.make_controller(controller_options(run, figures, receipt));
            // Published before the cancel event is read, as Stop sets the event before it reads
            // the slot: whichever comes second sees the other, so no Stop is lost in between.
            run.controller_slot.store(controller);
            stopped_before_run = run.cancel_event->is_set();
            if (stopped_before_run) controller->stop();
            run.events->post(window_events::TransferStarted{});
            // Between the engine's reports, the figures of the moment; ended before "transfer_done".
            const pull_engine::ProgressTicker ticker(run.clock, figures, [&run, figures] {
                post_figures(*run.events, *figures, run.controller_slot);
            });
            summary = controller->run();
        }
    } catch (...) {
        log_exception(*gui_log(), spdlog::level::err, "Transfer could not finish", std::current_exception());
        error = error_text(std::current_exception());
    }

    if (receipt) {
        try {
            receipt->close();
        } catch (...) {
            log_exception(*gui_log(), spdlog::level::err, "Could not close CSV report",
                          std::current_exception());
            const std::string reason =
                "Could not finish the CSV report: " + error_text(std::current_exception());
            error = error ? *error + "; " + reason : reason;
        }
        if (drop_rowless_receipt(*receipt, *receipt_path, stopped_before_run)) receipt_path.reset();
    }

    std::vector<transfer_item> failed;
    if (controller) {
        try {
            failed = controller->failed_items();
        } catch (...) {
            log_exception(*gui_log(), spdlog::level::err, "Could not read the failed files",
                          std::current_exception());
        }
    }
    std::set<std::string> failed_on_pc = failed_yet_saved(run.settings, failed, summary);
    run.events->post(window_events::TransferDone{std::move(summary), std::move(error), std::move(failed),
                                                 std::move(receipt_path), run.cancel_event->is_set(),
                                                 std::move(failed_on_pc)});
}

}  // namespace ky::classic
