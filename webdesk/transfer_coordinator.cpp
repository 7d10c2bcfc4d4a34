// The coordinator of one transfer, on the thread "transfer-coordinator": it keeps the computer
// awake, makes the destination and the receipt, builds and publishes the controller, turns the
// engine's reports into page events while it runs, and stores the run's result however it ended.
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "core/error.h"
#include "core/log.h"
#include "core/thread.h"
#include "transfer/progress_ticker.h"
#include "webdesk/copy_progress.h"
#include "webdesk/py_value.h"
#include "webdesk/run_reports.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace {

// How many of the last saved items the page fans out on the done screen.
constexpr std::size_t FAN_SIZE = 7;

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

// What the main steps of a run leave, however they ended.
struct WebDesk::RunEnd {
    std::shared_ptr<Transfer> transfer;  // none when the run ended before its controller was built
    std::optional<pull_engine::transfer_summary> summary;  // what the controller's run returned
    std::optional<std::string> error;                      // what ended the steps, or closing the receipt
    std::optional<std::string> report;                     // the receipt's path, unless it was removed
    std::vector<pull_engine::transfer_item> failed;        // the controller's failed items at its end
};

WebDesk::OnPcAtEnd WebDesk::_on_pc_at_end(const std::vector<MediaItem>& chosen, const Library& run_library,
                                          const PathIds& path_ids, const std::string& dest,
                                          const std::string& udid,
                                          const pull_engine::transfer_summary* summary) const {
    // The run's own saves and verifications are on the PC. Any other item is there only while its
    // recorded copy is: a check made before the run may name a file deleted since, and an item the
    // run failed (every one left queued once the run has an error) may have been saved long before.
    // The chosen items are the library's, so one look at the library's other items covers them.
    // The engine's summary says which recorded copies are none of the phone's file now.
    std::vector<MediaItem> unsure;
    for (const auto& [id, item] : run_library)
        if (!saved_files.get(id)) unsure.push_back(item);
    const std::set<std::string> found = _found_on_pc(dest, udid, unsure, summary);
    OnPcAtEnd on_pc;
    for (const MediaItem& item : chosen) {
        const std::optional<std::int64_t> id = id_of(path_ids, item.path());
        if ((id && saved_files.get(*id)) || found.contains(item.path())) on_pc.chosen.insert(item.path());
    }
    for (const auto& [id, item] : run_library)
        if (saved_files.get(id) || found.contains(item.path())) ++on_pc.library;
    return on_pc;
}

WebDesk::RunEnd WebDesk::_run_engine(const std::vector<MediaItem>& chosen, const Value& options,
                                     const LibraryDevice& run_device,
                                     const dcim_scan::CancelEvent& cancel_event, RunReports& reports) {
    const bool delete_after_convert = py_value::truth(options["heic"]) && py_value::truth(options["delete_heic"]);
    RunEnd end;
    std::unique_ptr<Receipt> manifest;
    try {
        const std::string dest = options["dest"].get<std::string>();
        make_destination(dest);
        if (py_value::truth(options["report"])) {
            end.report = (std::filesystem::path(dest) / receipt_name(neighbours.local_time())).string();
            manifest = neighbours.make_receipt(*end.report);
        }
        std::vector<pull_engine::transfer_item> items;
        for (const MediaItem& item : chosen) items.emplace_back(item.path(), item.size());
        end.transfer = neighbours.make_transfer(pull_engine::TransferOptions{
            .items = std::move(items),
            .dest_root = normal_form(dest),
            .progress_callback = nullptr,
            .log_callback = [this](const std::string& line) { _log(line); },
            .stats_callback = reports.stats(),
            .num_workers = pull_engine::WholeNumber(py_value::whole_number(options["workers"])),
            .flatten = py_value::truth(options["flatten"]),
            .convert_heic = py_value::truth(options["heic"]),
            .delete_heic_after_convert = delete_after_convert,
            .keep_heic_original = !delete_after_convert,
            .worker_callback = reports.worker(),
            .success_callback = reports.saved(),
            .failed_callback = reports.failed(),
            .manifest_writer = manifest ? manifest->writer() : pull_engine::ManifestWriter{},
            .device_id = run_device.udid,
            .connection_type = run_device.transport,
        });
        const std::shared_ptr<Transfer>& transfer = end.transfer;
        reports.set_running(transfer);
        // Publishing the controller, looking at the cancel event and at the phone's loss, and
        // moving on to "copying" are one step under the lock, as setting the event or the loss and
        // reading the controller are in stop() and _lost(): whichever comes second sees the other,
        // so a stop or a loss at this moment is never lost. Only "preparing" becomes "copying": a
        // stop made while preparing stays the page's phase until the run's end replaces it.
        bool stopped_before_run = false;
        bool copying = false;
        {
            std::lock_guard lock(_lock);
            controller = transfer;
            _copy_progress = reports.progress();
            _post_progress = reports.post_progress();
            // Stopped, or its phone lost, before its run began: the page never sees it copying.
            stopped_before_run = (cancel_event && cancel_event->is_set()) || disconnected;
            if (!stopped_before_run) copying = _move_phase({"preparing"}, "copying");
        }
        if (stopped_before_run) transfer->stop();
        // Between the engine's reports, the figures of the moment while the copy runs and is not
        // paused; a run stopped before it copied has no figures to keep current.
        std::optional<pull_engine::ProgressTicker> ticker;
        if (copying) ticker.emplace(neighbours.clock, reports.progress(), reports.post_progress());
        end.summary = transfer->run();
    } catch (const std::exception& failure) {
        log_exception(*log(), spdlog::level::err, "Transfer could not finish", std::current_exception());
        end.error = error_text(failure);
    }

    if (manifest) {
        try {
            manifest->close();
        } catch (const std::exception& failure) {
            const std::string reason = "Could not finish the transfer report: " + std::string(failure.what());
            end.error = end.error ? *end.error + "; " + reason : reason;
        }
        if (end.transfer && drop_rowless_receipt(*manifest, *end.report)) end.report.reset();
    }
    if (end.transfer) end.failed = end.transfer->failed_items();
    return end;
}

Value WebDesk::_run_result(const std::vector<MediaItem>& chosen, const Value& options,
                           const dcim_scan::CancelEvent& cancel_event, const RunEnd& end,
                           const RunReports& reports, const OnPcAtEnd& on_pc, const PathIds& path_ids,
                           double started) {
    const pull_engine::transfer_summary counts = end.summary.value_or(pull_engine::transfer_summary{});
    Value errors = Value::array();
    // The loss shows as the disconnection, as when the watch saw it first, not as a problem.
    for (const std::string& text : counts.errors)
        if (text != counts.connection_lost) errors.push_back(text);
    if (end.error) errors.push_back(*end.error);
    // The engine fails every item still queued once its run has an error, those long saved
    // too: only the items not on the PC are the run's failures.
    Value failures = Value::array();
    std::int64_t failed_on_pc = 0;
    for (const auto& [remote, size] : end.failed) {
        if (on_pc.chosen.contains(remote)) {
            ++failed_on_pc;
            continue;
        }
        failures.push_back(
            Value::array({id_or_null(path_ids, remote), file_name(remote), reports.reason_of(remote)}));
    }
    Value unconverted = Value::array();
    for (const auto& [remote, text] : reports.warnings())
        unconverted.push_back(Value::array({id_or_null(path_ids, remote), file_name(remote), text}));
    std::int64_t saved_bytes = 0;
    for (const MediaItem& item : chosen) {
        const std::optional<std::int64_t> id = id_of(path_ids, item.path());
        if (id && saved_files.get(*id)) saved_bytes += item.size();
    }
    const auto chosen_on_pc = std::count_if(chosen.begin(), chosen.end(), [&on_pc](const MediaItem& item) {
        return on_pc.chosen.contains(item.path());
    });
    std::error_code ignored;
    const bool report_exists =
        end.report && !end.report->empty() && std::filesystem::exists(*end.report, ignored);
    return Value{
        {"copied", counts.copied},
        {"skipped", counts.skipped},
        {"failed", end.summary ? std::max<std::int64_t>(0, counts.failed - failed_on_pc)
                               : static_cast<std::int64_t>(failures.size())},
        {"total", chosen.size()},
        {"bytes", saved_bytes},
        {"copiedBytes", reports.progress()->copied()},
        {"onPc", chosen_on_pc},
        // The same count for the run's whole library: the page says that all of it is on this
        // PC only from this figure or from a check made after it.
        {"libraryOnPc", on_pc.library},
        {"elapsed", neighbours.clock->monotonic() - started},
        {"errors", errors},
        {"failures", failures},
        {"warnings", unconverted},
        {"stopped",
         counts.stopped || (cancel_event && cancel_event->is_set()) || counts.connection_lost.has_value()},
        {"disconnected", disconnected},
        {"report", report_exists ? Value(*end.report) : Value(nullptr)},
        {"dest", options["dest"]},
        {"fan", saved_files.last(FAN_SIZE)},
        {"library", _run_library},
        // Saved marks of a later version come from a check made after this end (the end
        // outdates the checks under way, below).
        {"savedVersion", _saved_version},
        {"auto", auto_run},
    };
}

void WebDesk::_after_run(const LibraryDevice& run_device) {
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

void WebDesk::_transfer_worker(const std::vector<MediaItem>& chosen, const Value& options,
                               const LibraryDevice& run_device, const dcim_scan::CancelEvent& cancel_event) {
    const double started = neighbours.clock->monotonic();
    std::shared_ptr<const PathIds> path_ids;
    // The library's items, for what of it is on the PC at the run's end.
    Library run_library;
    {
        std::lock_guard lock(_lock);
        path_ids = std::make_shared<const PathIds>(_path_ids);
        run_library = library;
    }
    RunReports reports(*this, path_ids, std::make_shared<CopyProgress>(neighbours.clock));

    std::shared_ptr<void> awake = neighbours.keep_awake();
    const RunEnd end = _run_engine(chosen, options, run_device, cancel_event, reports);
    // A run that ended because its phone's connection went away ends as the phone's loss, also
    // when the engine noticed it before the watch did.
    if (end.summary && end.summary->connection_lost) _run_lost_phone();
    const OnPcAtEnd on_pc =
        _on_pc_at_end(chosen, run_library, *path_ids,
                      options["dest"].is_string() ? options["dest"].get<std::string>() : std::string(),
                      run_device.udid, end.summary ? &*end.summary : nullptr);

    // The system may sleep again once the run is over, before the page hears of its end.
    awake.reset();
    {
        std::lock_guard lock(_lock);
        controller = nullptr;
        _copy_progress = nullptr;
        _post_progress = nullptr;
        result = _run_result(chosen, options, cancel_event, end, reports, on_pc, *path_ids, started);
        phase = "done";
        // What is on the PC changed with this run: until a check made from now on has stored,
        // the automatic backup does not count from the marks of before.
        _outdate_saved();
        // In the same hold: a stop, pause or resume that set its phase before posts it before
        // this, and a way back to the library after.
        emit("phase", Value{{"phase", "done"}, {"result", result}});
    }
    _after_run(run_device);
}

}  // namespace ky::webdesk
