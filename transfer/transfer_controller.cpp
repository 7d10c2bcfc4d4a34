// Construction, properties and the public control of TransferController, and the two small
// thread-safe containers its workers share.

#include "transfer/transfer_controller.h"

#include <sys/socket.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/saturating.h"
#include "transfer/engine_constants.h"
#include "transfer/resolved_path.h"
#include "transfer/variant.h"

namespace ky::pull_engine {
namespace {

int clamp_workers(std::int64_t count) { return static_cast<int>(std::clamp<std::int64_t>(count, 1, 8)); }

}  // namespace

// --- ItemQueue ---

void ItemQueue::put(transfer_item item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    ++unfinished_;
}

std::optional<transfer_item> ItemQueue::get_nowait() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    transfer_item item = std::move(items_.front());
    items_.pop_front();
    return item;
}

bool ItemQueue::empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
}

std::size_t ItemQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

void ItemQueue::task_done() {
    std::lock_guard lock(mutex_);
    if (unfinished_ > 0) --unfinished_;
}

std::int64_t ItemQueue::unfinished() const {
    std::lock_guard lock(mutex_);
    return unfinished_;
}

// --- WorkerFileCounts ---

void WorkerFileCounts::increment(int wid) {
    std::lock_guard lock(mutex_);
    ++counts_[wid];
}

std::int64_t WorkerFileCounts::get(int wid) const {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(wid);
    return found == counts_.end() ? 0 : found->second;
}

// --- Construction ---

TransferController::TransferController(TransferOptions options) {
    // A receipt writer of the wrong kind cannot reach here: the options only hold callables.
    if (options.connection_type != "USB" && options.connection_type != "Network") {
        throw Error("Connection type must be USB or Network.");
    }
    // The first occurrence of each (path, size) pair stays; the same path with another size is
    // a different item.
    for (auto& entry : options.items) {
        if (std::find(items.begin(), items.end(), entry) == items.end()) items.push_back(std::move(entry));
    }
    if (std::any_of(items.begin(), items.end(), [](const transfer_item& item) { return item.second < 0; })) {
        throw Error("Scanned file sizes cannot be negative.");
    }
    total = static_cast<std::int64_t>(items.size());
    dest_root = copy_records::resolved_path(options.dest_root).string();
    if (options.device_id && !options.device_id->empty()) device_id = std::move(options.device_id);
    connection_type = std::move(options.connection_type);
    progress_callback = std::move(options.progress_callback);
    log_callback = std::move(options.log_callback);
    stats_callback = std::move(options.stats_callback);
    worker_callback = std::move(options.worker_callback);
    success_callback = std::move(options.success_callback);
    failed_callback = std::move(options.failed_callback);
    manifest_writer = std::move(options.manifest_writer);
    num_workers = clamp_workers(options.num_workers.convert());
    flatten = options.flatten;
    convert_heic = options.convert_heic;
    delete_heic_after_convert = options.delete_heic_after_convert;
    keep_heic_original = options.keep_heic_original;
    _variant = variant_for(flatten, convert_heic, _delete_original());
    _clock = options.clock ? std::move(options.clock) : real_engine_clock();
    _free_bytes = std::move(options.free_bytes);
    _published = std::move(options.published);
    _writing = std::move(options.writing);
    _desired_workers = num_workers;
    for (const auto& item : items) _bytes_total = saturating_add(_bytes_total, item.second);
    _t0 = _clock->monotonic();
    for (const auto& item : items) q.put(item);
}

TransferController::~TransferController() {
    // run() joins its workers before it returns; this only matters for a controller that is
    // dropped while workers it started are still running, which must not outlive it.
    _stop_event.set();
    _interrupt_sockets();
    join();
}

// --- Properties ---

std::vector<transfer_item> TransferController::failed_items() const {
    std::lock_guard lock(_lock);
    return _failures;
}

transfer_summary TransferController::summary() const {
    std::lock_guard lock(_lock);
    // A changed file queued again by retry_failed is no failure until it fails again.
    std::vector<std::string> changed_and_failed;
    for (const std::string& remote : _changed_on_phone) {
        if (std::any_of(_failures.begin(), _failures.end(),
                        [&](const transfer_item& item) { return item.first == remote; }))
            changed_and_failed.push_back(remote);
    }
    // A file gone without a copy is named while it is failed, as a changed one; a file whose
    // copies are damaged until the run saves it, whether it failed or was not reached.
    std::vector<std::string> without_copy;
    const auto named = [&without_copy](const std::string& remote) {
        return std::find(without_copy.begin(), without_copy.end(), remote) != without_copy.end();
    };
    for (const auto& [remote, size] : _failures) {
        const bool gone = std::find(_gone_without_copy.begin(), _gone_without_copy.end(), remote) !=
                          _gone_without_copy.end();
        if (gone || _damaged_copies.contains(remote)) without_copy.push_back(remote);
    }
    for (const std::string& remote : _damaged_copies)
        if (!named(remote)) without_copy.push_back(remote);
    return transfer_summary{
        .copied = _copied,
        .skipped = _skipped,
        .failed = static_cast<std::int64_t>(_failures.size()),
        .stopped = _cancelled.load(),
        .errors = errors,
        .total = total,
        .connection_lost = _connection_lost,
        .changed_on_phone = std::move(changed_and_failed),
        .no_intact_copy = std::move(without_copy),
    };
}

void TransferController::_set_failure(const std::string& remote, std::int64_t size) {
    const auto found = std::find_if(_failures.begin(), _failures.end(),
                                    [&](const transfer_item& item) { return item.first == remote; });
    if (found == _failures.end()) _failures.emplace_back(remote, size);
    else found->second = size;
    _reads_end_in_failure(remote, size);
}

void TransferController::_clear_failure(const std::string& remote) {
    std::erase_if(_failures, [&](const transfer_item& item) { return item.first == remote; });
    std::erase(_changed_on_phone, remote);
    std::erase(_gone_without_copy, remote);
    _damaged_copies.erase(remote);
    _reads_resume(remote);
}

// --- Control ---

void TransferController::pause() {
    _pause_event.set();
    _safe(log_callback, std::string("Pausing at the next file chunk…"));
}

void TransferController::resume() {
    _pause_event.clear();
    _safe(log_callback, std::string("Transfer resumed."));
}

void TransferController::stop() {
    _cancelled.store(true);
    _stop_event.set();
    // A paused worker must wake to meet the stop.
    _pause_event.clear();
    _interrupt_sockets();
    _safe(log_callback, std::string("Stopping safely; completed files are preserved."));
}

void TransferController::_add_service(AfcObject* service, std::function<void()> interrupt) {
    std::lock_guard lock(_lock);
    _services.push_back(OpenService{service, std::move(interrupt)});
}

void TransferController::_discard_service(AfcObject* service) {
    std::lock_guard lock(_lock);
    std::erase_if(_services, [&](const OpenService& open) { return open.service == service; });
}

void TransferController::_interrupt_sockets() {
    // The calls run outside `_lock` (which a receipt row holds while it syncs). A session may end
    // meanwhile; each interrupt then finds its connection's socket gone and does nothing.
    std::vector<OpenService> open;
    {
        std::lock_guard lock(_lock);
        open = _services;
    }
    for (const auto& entry : open) {
        if (!entry.interrupt) continue;
        try {
            entry.interrupt();
        } catch (const OsError&) {
            // A connection that is already gone cannot be shut down; the others still must be.
        } catch (const std::system_error&) {
        }
    }
}

void TransferController::join() {
    for (;;) {
        std::vector<std::shared_ptr<Event>> finished;
        {
            std::lock_guard lock(_lock);
            for (const auto& worker : _threads) finished.push_back(worker.finished);
        }
        for (const auto& done : finished) done->wait();
        std::lock_guard lock(_lock);
        if (_threads.size() == finished.size()) return;
    }
}

}  // namespace ky::pull_engine
