#include "classic/transfer_coordinator.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "app/data_paths.h"
#include "classic/error_text.h"
#include "core/error.h"
#include "core/log.h"
#include "transfer/on_pc_after_run.h"
#include "transfer/progress_ticker.h"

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

// The phone paths the run saved or verified, as the engine's workers tell them.
struct SavedByRun {
    std::mutex mutex;
    std::set<std::string> paths;
};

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
                                                const std::shared_ptr<TransferReceipt>& receipt,
                                                const std::shared_ptr<SavedByRun>& saved) {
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
            [events, thumbnails, device_id, figures, saved](const pull_engine::saved_file_result& result) {
                if (!result.reused) figures->add_copied(result.bytes);
                {
                    const std::lock_guard guard(saved->mutex);
                    saved->paths.insert(result.remote_path);
                }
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

// What of the run's items is on the PC at its end without the run having saved it, by the one
// answer both windows take (on_pc_after_run): the failed items whose copy is in the destination
// (the engine fails every item still queued once its run has an error, those saved long before
// too), and how many of the items the run left untried (a stop, a lost phone) are there. Asked
// on this thread, never the window's.
struct OnPcAtEnd {
    std::set<std::string> failed;
    std::int64_t left = 0;
};
OnPcAtEnd on_pc_at_end(const TransferSettings& settings, const std::vector<transfer_item>& items,
                       const std::vector<transfer_item>& failed, SavedByRun& saved,
                       const std::optional<transfer_summary>& summary) {
    OnPcAtEnd on_pc;
    if (!settings.device_id) return on_pc;
    std::set<std::string> failed_paths;
    for (const transfer_item& item : failed) failed_paths.insert(item.first);
    std::vector<transfer_item> unsure = failed;
    {
        const std::lock_guard guard(saved.mutex);
        std::set<std::string> asked;
        for (const transfer_item& item : items)
            if (!saved.paths.contains(item.first) && !failed_paths.contains(item.first) &&
                asked.insert(item.first).second)
                unsure.push_back(item);
    }
    try {
        const std::optional<std::filesystem::path> state_dir =
            data_paths::existing_state_dir(std::filesystem::path(settings.dest_root));
        if (!state_dir) return on_pc;
        for (const std::string& remote :
             pull_engine::on_pc_after_run(*state_dir, *settings.device_id, unsure,
                                          summary ? &*summary : nullptr, saved_check_busy_ms)) {
            if (failed_paths.contains(remote))
                on_pc.failed.insert(remote);
            else
                ++on_pc.left;
        }
    } catch (...) {
        log_exception(*gui_log(), spdlog::level::err, "Could not read earlier transfers",
                      std::current_exception());
        on_pc = {};
    }
    return on_pc;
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
    const auto saved = std::make_shared<SavedByRun>();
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
            controller = run.make_controller(controller_options(run, figures, receipt, saved));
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
    OnPcAtEnd on_pc;
    if (controller) on_pc = on_pc_at_end(run.settings, run.items, failed, *saved, summary);
    run.events->post(window_events::TransferDone{std::move(summary), std::move(error), std::move(failed),
                                                 std::move(receipt_path), run.cancel_event->is_set(),
                                                 std::move(on_pc.failed), on_pc.left});
}

}  // namespace ky::classic
