// The coordinator of one transfer, on the thread "transfer-coordinator": it keeps the computer
// awake, makes the destination and the receipt, builds and publishes the controller, turns the
// engine's reports into page events while it runs, and stores the run's result however it ended.
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "core/error.h"
#include "core/log.h"
#include "core/thread.h"
#include "transfer/progress_ticker.h"
#include "webdesk/copy_progress.h"
#include "webdesk/py_value.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace {

using PathIds = std::map<std::string, std::int64_t>;

// How many of the last saved items the page fans out on the done screen.
constexpr std::size_t FAN_SIZE = 7;

// The file each worker copies or converts now. The engine's workers report at once; an update
// and the list it posts are one step, so the newest list posted is always the newest state.
class CurrentFiles {
  public:
    void report(int wid, const pull_engine::worker_status& info, const std::function<void(const Value&)>& post) {
        std::lock_guard lock(mutex_);
        if (info.status == "copying" || info.status == "converting")
            files_[wid] = info.last_file;
        else
            files_.erase(wid);
        std::vector<std::string> names;
        for (const auto& [worker, name] : files_)
            if (!name.empty()) names.push_back(name);
        std::sort(names.begin(), names.end());
        post(Value(names));
    }

  private:
    std::mutex mutex_;
    std::map<int, std::string> files_;
};

// The files saved but not as asked (a HEIC photo kept without its JPEG) with the engine's reason,
// one entry per file, in the order they were saved.
class SavedWarnings {
  public:
    void add(const std::string& remote, const std::string& warning) {
        std::lock_guard lock(mutex_);
        const auto known = std::find_if(warnings_.begin(), warnings_.end(),
                                        [&](const auto& entry) { return entry.first == remote; });
        if (known == warnings_.end())
            warnings_.emplace_back(remote, warning);
        else
            known->second = warning;
    }
    std::vector<std::pair<std::string, std::string>> all() const {
        std::lock_guard lock(mutex_);
        return warnings_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> warnings_;
};

// The engine's own text for each file that failed (the one its receipt row carries), kept for the
// result: the failed list the engine gives at the end has paths only. The newest text of a path wins.
class FailureReasons {
  public:
    void add(const std::string& remote, const std::string& reason) {
        std::lock_guard lock(mutex_);
        reasons_[remote] = reason;
    }
    std::string of(const std::string& remote) const {
        std::lock_guard lock(mutex_);
        const auto found = reasons_.find(remote);
        return found == reasons_.end() ? std::string() : found->second;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> reasons_;
};

std::string file_name(const std::string& remote) {
    const std::size_t slash = remote.rfind('/');
    return slash == std::string::npos ? remote : remote.substr(slash + 1);
}

std::optional<std::int64_t> id_of(const PathIds& ids, const std::string& remote) {
    const auto found = ids.find(remote);
    if (found == ids.end()) return std::nullopt;
    return found->second;
}

Value id_or_null(const PathIds& ids, const std::string& remote) {
    const std::optional<std::int64_t> id = id_of(ids, remote);
    return id ? Value(*id) : Value(nullptr);
}

// The first 8 hexadecimal digits of a random version-4 UUID. Those come from its first four
// bytes, which the version and variant bits leave alone.
std::string uuid4_head() {
    std::array<unsigned char, 16> bytes{};
    if (::RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw Error("The system's random source failed.");
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

// transfer_<local date and time>_<8 hex digits>.csv: sortable by time, unique within a second.
std::string receipt_name(const std::tm& local) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return "transfer_" + std::string(stamp) + "_" + uuid4_head() + ".csv";
}

// The folder in normal form: "." and ".." parts resolved in the text, no trailing "/".
std::string normal_form(const std::string& folder) {
    std::string text = std::filesystem::path(folder).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Creates the destination with every missing parent; an existing folder is fine.
void make_destination(const std::string& dest) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(dest, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
        error = std::make_error_code(std::errc::file_exists);
    else
        std::filesystem::create_directories(dest, error);
    if (error) throw OsError(error.value(), "Could not create the folder " + dest + ": " + error.message());
}

// Removes the receipt of a run that wrote no row, however the run ended: a header alone says
// nothing the done screen does not, and "Open receipt" would offer it. Only a run whose controller
// was built comes here; a receipt whose controller refused its options keeps its header, the
// record of the attempt. True when the file is gone.
bool drop_rowless_receipt(const Receipt& manifest, const std::string& path) {
    if (manifest.rows() != 0) return false;
    std::error_code kept;
    return std::filesystem::remove(path, kept);
}

// The error's message, or its type's name when the message is empty.
std::string error_text(const std::exception& error) {
    if (*error.what() != '\0') return error.what();
    return exception_type_name(std::current_exception());
}

}  // namespace

WebDesk::OnPcAtEnd WebDesk::_on_pc_at_end(const std::vector<MediaItem>& chosen, const Library& run_library,
                                          const PathIds& path_ids, const std::string& dest,
                                          const std::string& udid) const {
    // The run's own saves and verifications are on the PC. Any other item is there only while its
    // recorded copy is: a check made before the run may name a file deleted since, and an item the
    // run failed (every one left queued once the run has an error) may have been saved long before.
    // The chosen items are the library's, so one look at the library's other items covers them.
    std::vector<MediaItem> unsure;
    for (const auto& [id, item] : run_library)
        if (!saved_files.get(id)) unsure.push_back(item);
    const std::set<std::string> found = _found_on_pc(dest, udid, unsure);
    OnPcAtEnd on_pc;
    for (const MediaItem& item : chosen) {
        const std::optional<std::int64_t> id = id_of(path_ids, item.path());
        if ((id && saved_files.get(*id)) || found.contains(item.path())) on_pc.chosen.insert(item.path());
    }
    for (const auto& [id, item] : run_library)
        if (saved_files.get(id) || found.contains(item.path())) ++on_pc.library;
    return on_pc;
}

void WebDesk::_transfer_worker(const std::vector<MediaItem>& chosen, const Value& options,
                               const LibraryDevice& run_device, const dcim_scan::CancelEvent& cancel_event) {
    const double started = neighbours.clock->monotonic();
    const bool delete_after_convert = py_value::truth(options["heic"]) && py_value::truth(options["delete_heic"]);
    // The library cannot change while a transfer runs (scans are refused), so the engine's
    // threads read a copy of its path index without the state lock.
    std::shared_ptr<const PathIds> path_ids;
    // The library's items, for what of it is on the PC at the run's end.
    Library run_library;
    {
        std::lock_guard lock(_lock);
        path_ids = std::make_shared<const PathIds>(_path_ids);
        run_library = library;
    }
    auto current = std::make_shared<CurrentFiles>();
    auto reasons = std::make_shared<FailureReasons>();
    auto warnings = std::make_shared<SavedWarnings>();
    auto progress = std::make_shared<CopyProgress>(neighbours.clock);
    // The run's transfer, for its figures of the moment: set before it runs, so before any report.
    // Not owned: the transfer holds this callback.
    auto running = std::make_shared<std::weak_ptr<Transfer>>();
    // The page's "progress" now: the newest statistics raised to the figures of the moment.
    const auto post_progress = [this, progress, running] {
        const std::shared_ptr<Transfer> transfer = running->lock();
        emit("progress",
             progress_payload(
                 progress->figures(transfer ? transfer->figures_now() : pull_engine::live_progress{})),
             EmitMode::latest);
    };

    pull_engine::SuccessCallback saved = [this, path_ids, progress,
                                          warnings](const pull_engine::saved_file_result& report) {
        if (!report.reused) progress->add_copied(report.bytes);
        if (report.warning) {
            warnings->add(report.remote_path, *report.warning);
            _log(file_name(report.remote_path) + ": " + *report.warning, true);
        }
        const std::optional<std::int64_t> id = id_of(*path_ids, report.remote_path);
        if (!id) return;
        saved_files.add(*id, report.local_path);
        emit("item_done", Value::array({*id}), EmitMode::append);
        emit("last_saved", Value{{"id", *id}, {"name", file_name(report.remote_path)}, {"bytes", report.bytes}},
             EmitMode::latest);
    };
    pull_engine::FailedCallback failed = [this, path_ids, reasons](const std::string& remote,
                                                                   const std::string& reason) {
        reasons->add(remote, reason);
        emit("item_failed", Value::array({Value::array({id_or_null(*path_ids, remote), file_name(remote), reason})}),
             EmitMode::append);
    };
    pull_engine::WorkerCallback worker = [this, current, progress, post_progress](
                                             int wid, const pull_engine::worker_status& info) {
        current->report(wid, info, [this](const Value& names) { emit("current", names, EmitMode::latest); });
        // The page learns at once that the copy waits for its phone, and that it moves again.
        if (progress->worker(wid, info.status)) post_progress();
    };
    // Called by the engine under its own lock, which the figures of the moment take again on the
    // same thread.
    pull_engine::StatsCallback stats = [progress, post_progress](std::int64_t completed, std::int64_t total,
                                                                 double, std::int64_t bytes_done,
                                                                 std::int64_t bytes_total, double) {
        progress->stats(completed, total, bytes_done, bytes_total);
        post_progress();
    };

    std::shared_ptr<void> awake = neighbours.keep_awake();
    std::unique_ptr<Receipt> manifest;
    std::optional<std::string> report;
    std::shared_ptr<Transfer> transfer;
    std::optional<pull_engine::transfer_summary> summary;
    std::optional<std::string> error;
    // Stopped, or its phone lost, before its run began: the page never sees it copying.
    bool stopped_before_run = false;
    try {
        const std::string dest = options["dest"].get<std::string>();
        make_destination(dest);
        if (py_value::truth(options["report"])) {
            report = (std::filesystem::path(dest) / receipt_name(neighbours.local_time())).string();
            manifest = neighbours.make_receipt(*report);
        }
        std::vector<pull_engine::transfer_item> items;
        for (const MediaItem& item : chosen) items.emplace_back(item.path(), item.size());
        transfer = neighbours.make_transfer(pull_engine::TransferOptions{
            .items = std::move(items),
            .dest_root = normal_form(dest),
            .progress_callback = nullptr,
            .log_callback = [this](const std::string& line) { _log(line); },
            .stats_callback = stats,
            .num_workers = pull_engine::WholeNumber(py_value::whole_number(options["workers"])),
            .flatten = py_value::truth(options["flatten"]),
            .convert_heic = py_value::truth(options["heic"]),
            .delete_heic_after_convert = delete_after_convert,
            .keep_heic_original = !delete_after_convert,
            .worker_callback = worker,
            .success_callback = saved,
            .failed_callback = failed,
            .manifest_writer = manifest ? manifest->writer() : pull_engine::ManifestWriter{},
            .device_id = run_device.udid,
            .connection_type = run_device.transport,
        });
        *running = transfer;
        // Publishing the controller, looking at the cancel event and at the phone's loss, and
        // moving on to "copying" are one step under the lock, as setting the event or the loss and
        // reading the controller are in stop() and _lost(): whichever comes second sees the other,
        // so a stop or a loss at this moment is never lost. Only "preparing" becomes "copying": a
        // stop made while preparing stays the page's phase until the run's end replaces it.
        bool copying = false;
        {
            std::lock_guard lock(_lock);
            controller = transfer;
            _copy_progress = progress;
            _post_progress = post_progress;
            stopped_before_run = (cancel_event && cancel_event->is_set()) || disconnected;
            if (!stopped_before_run) copying = _move_phase({"preparing"}, "copying");
        }
        if (stopped_before_run) transfer->stop();
        // Between the engine's reports, the figures of the moment while the copy runs and is not
        // paused; a run stopped before it copied has no figures to keep current.
        std::optional<pull_engine::ProgressTicker> ticker;
        if (copying) ticker.emplace(neighbours.clock, progress, post_progress);
        summary = transfer->run();
    } catch (const std::exception& failure) {
        log_exception(*log(), spdlog::level::err, "Transfer could not finish", std::current_exception());
        error = error_text(failure);
    }

    if (manifest) {
        try {
            manifest->close();
        } catch (const std::exception& failure) {
            const std::string reason = "Could not finish the transfer report: " + std::string(failure.what());
            error = error ? *error + "; " + reason : reason;
        }
        if (transfer && drop_rowless_receipt(*manifest, *report)) report.reset();
    }
    // A run that ended because its phone's connection went away ends as the phone's loss, also
    // when the engine noticed it before the watch did.
    const std::optional<std::string> connection_lost = summary ? summary->connection_lost : std::nullopt;
    if (connection_lost) _run_lost_phone();
    const std::vector<pull_engine::transfer_item> failed_items =
        transfer ? transfer->failed_items() : std::vector<pull_engine::transfer_item>{};
    const OnPcAtEnd on_pc = _on_pc_at_end(
        chosen, run_library, *path_ids,
        options["dest"].is_string() ? options["dest"].get<std::string>() : std::string(), run_device.udid);

    // The system may sleep again once the run is over, before the page hears of its end.
    awake.reset();
    {
        std::lock_guard lock(_lock);
        controller = nullptr;
        _copy_progress = nullptr;
        _post_progress = nullptr;
        const pull_engine::transfer_summary counts = summary.value_or(pull_engine::transfer_summary{});
        Value errors = Value::array();
        // The loss shows as the disconnection, as when the watch saw it first, not as a problem.
        for (const std::string& text : counts.errors)
            if (text != connection_lost) errors.push_back(text);
        if (error) errors.push_back(*error);
        // The engine fails every item still queued once its run has an error, those long saved
        // too: only the items not on the PC are the run's failures.
        Value failures = Value::array();
        std::int64_t failed_on_pc = 0;
        for (const auto& [remote, size] : failed_items) {
            if (on_pc.chosen.contains(remote)) {
                ++failed_on_pc;
                continue;
            }
            failures.push_back(
                Value::array({id_or_null(*path_ids, remote), file_name(remote), reasons->of(remote)}));
        }
        Value unconverted = Value::array();
        for (const auto& [remote, text] : warnings->all())
            unconverted.push_back(Value::array({id_or_null(*path_ids, remote), file_name(remote), text}));
        std::int64_t saved_bytes = 0;
        for (const MediaItem& item : chosen) {
            const std::optional<std::int64_t> id = id_of(*path_ids, item.path());
            if (id && saved_files.get(*id)) saved_bytes += item.size();
        }
        const auto chosen_on_pc =
            std::count_if(chosen.begin(), chosen.end(),
                          [&on_pc](const MediaItem& item) { return on_pc.chosen.contains(item.path()); });
        std::error_code ignored;
        const bool report_exists = report && !report->empty() && std::filesystem::exists(*report, ignored);
        result = Value{
            {"copied", counts.copied},
            {"skipped", counts.skipped},
            {"failed", summary ? std::max<std::int64_t>(0, counts.failed - failed_on_pc)
                               : static_cast<std::int64_t>(failures.size())},
            {"total", chosen.size()},
            {"bytes", saved_bytes},
            {"copiedBytes", progress->copied()},
            {"onPc", chosen_on_pc},
            // The same count for the run's whole library: the page says that all of it is on this
            // PC only from this figure or from a check made after it.
            {"libraryOnPc", on_pc.library},
            {"elapsed", neighbours.clock->monotonic() - started},
            {"errors", errors},
            {"failures", failures},
            {"warnings", unconverted},
            {"stopped",
             counts.stopped || (cancel_event && cancel_event->is_set()) || connection_lost.has_value()},
            {"disconnected", disconnected},
            {"report", report_exists ? Value(*report) : Value(nullptr)},
            {"dest", options["dest"]},
            {"fan", saved_files.last(FAN_SIZE)},
            {"library", _run_library},
            // Saved marks of a later version come from a check made after this end (the end
            // outdates the checks under way, below).
            {"savedVersion", _saved_version},
            {"auto", auto_run},
        };
        phase = "done";
        // What is on the PC changed with this run: until a check made from now on has stored,
        // the automatic backup does not count from the marks of before.
        _outdate_saved();
        // In the same hold: a stop, pause or resume that set its phase before posts it before
        // this, and a way back to the library after.
        emit("phase", Value{{"phase", "done"}, {"result", result}});
    }

    _finished_notice(run_device);
    // Also after a lost phone: the copies it made are on the PC whether or not the phone is.
    _refresh_saved();
    bool leave_done = false;
    {
        std::lock_guard lock(_lock);
        leave_done = auto_run;
    }
    if (leave_done && !visible) back_to_library();
    // A phone unplugged during the run and plugged back before it ended was seen back while the
    // run was in the way: without this the library would stay offline, and Copy refused, until
    // the watch's next description of the phone.
    _reattach_if_back();
}

}  // namespace ky::webdesk
