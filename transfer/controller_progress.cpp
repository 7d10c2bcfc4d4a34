// How TransferController reports progress: the percentage, the six statistics values and the
// status of each worker.

#include <algorithm>

#include "core/saturating.h"
#include "transfer/engine_constants.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine {

namespace {
// The smallest elapsed time the rates are taken over, so that they never divide by zero.
constexpr double MIN_ELAPSED = 0.000001;
}  // namespace

void TransferController::_emit_stats() {
    // One consistent snapshot per report, and reports never interleave.
    std::lock_guard lock(_lock);
    const std::int64_t completed = _copied + _skipped;
    const std::int64_t processed = completed + static_cast<std::int64_t>(_failures.size());
    const double elapsed = std::max(_clock->monotonic() - _t0, MIN_ELAPSED);
    _safe(progress_callback, 100.0 * static_cast<double>(processed) / static_cast<double>(std::max<std::int64_t>(total, 1)));
    if (!stats_callback) return;
    const double files_per_second = static_cast<double>(completed) / elapsed;
    if (const auto& full = stats_callback.full()) {
        _safe(full, completed, total, files_per_second, _bytes_done, _bytes_total,
              static_cast<double>(_bytes_done) / elapsed);
    } else {
        // A callback that takes only the first three values.
        _safe(stats_callback.short_form(), completed, total, files_per_second);
    }
}

live_progress TransferController::figures_now() const {
    std::lock_guard lock(_lock);
    std::int64_t failed = 0;
    for (const auto& [remote, size] : _failures) failed = saturating_add(failed, size);
    // A worker counts each chunk read, then written, then in flight: taken in the other order, a
    // chunk these figures count in flight is counted written and read too, so every byte shown
    // comes with its worker's pace.
    const std::int64_t in_flight = _bytes_in_flight.load();
    std::map<int, std::int64_t> written;
    std::set<int> writing;
    for (const auto& [wid, writes] : _writes) {
        written.emplace(wid, writes->written());
        if (writes->writing()) writing.insert(wid);
    }
    std::map<int, worker_reads> reads;
    for (const auto& [wid, pace] : _read_paces) reads.emplace(wid, pace->reads());
    return {
        .completed = _copied + _skipped,
        .total = total,
        .bytes_done = _bytes_done,
        .bytes_total = _bytes_total,
        .bytes_copied = _bytes_copied,
        .bytes_in_flight = in_flight,
        .bytes_to_read = _bytes_to_read,
        .bytes_failed = failed,
        .waiting_for_phone = _phone_requests.waiting(),
        .reads = std::move(reads),
        .written = std::move(written),
        .writing = std::move(writing),
    };
}

ReadPace& TransferController::_read_pace(int wid) {
    std::lock_guard lock(_lock);
    std::unique_ptr<ReadPace>& pace = _read_paces[wid];
    if (!pace) pace = std::make_unique<ReadPace>();
    return *pace;
}

WorkerWrites& TransferController::_writes_of(int wid) {
    std::lock_guard lock(_lock);
    std::unique_ptr<WorkerWrites>& writes = _writes[wid];
    if (!writes) writes = std::make_unique<WorkerWrites>();
    return *writes;
}

void TransferController::_expect_reads() {
    std::int64_t to_read = 0;
    std::set<std::string> reused;
    for (const auto& [remote, size] : items) {
        if (_resumed.contains(remote) || _existing.contains(remote) || _gone_copies.contains(remote))
            reused.insert(remote);
        else to_read = saturating_add(to_read, size);
    }
    std::lock_guard lock(_lock);
    _expected_reuse = std::move(reused);
    _bytes_to_read = to_read;
}

void TransferController::_read_after_all(const std::string& remote, std::int64_t size) {
    std::lock_guard lock(_lock);
    // Once per file: a copy dropped and read again is already counted.
    if (_expected_reuse.erase(remote) != 0 && _bytes_to_read) _bytes_to_read = saturating_add(*_bytes_to_read, size);
}

void TransferController::_reads_end_in_failure(const std::string& remote, std::int64_t size) {
    // A file expected to be reused was never among the bytes to read; one that failed before is
    // out of them already. What a failed file had read leaves the bytes in flight on its own.
    if (!_bytes_to_read || _expected_reuse.contains(remote) || _unread_failures.contains(remote)) return;
    _unread_failures.emplace(remote, size);
    *_bytes_to_read = std::max<std::int64_t>(0, *_bytes_to_read - size);
}

void TransferController::_reads_resume(const std::string& remote) {
    const auto failed = _unread_failures.find(remote);
    if (failed == _unread_failures.end()) return;
    if (_bytes_to_read) _bytes_to_read = saturating_add(*_bytes_to_read, failed->second);
    _unread_failures.erase(failed);
}

void TransferController::_emit_worker(int wid, const std::string& status, const std::string& last_file,
                                      std::optional<double> mbps, bool active) {
    worker_status info{
        .status = status,
        .last_file = last_file,
        .active = active,
        .files = _w_files.get(wid),
        .mbps = mbps,
    };
    _safe(worker_callback, wid, info);
}

}  // namespace ky::pull_engine
