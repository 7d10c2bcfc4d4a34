#pragma once
// The records and callback shapes through which the transfer engine talks to the interfaces:
// the unit of work, the statistics and worker status reports, the per-file result and the
// summary of a run.

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ky::pull_engine {

// One file to copy: (phone path, scanned size in bytes).
using transfer_item = std::pair<std::string, std::int64_t>;

// The six values of the statistics callback, in their order.
struct transfer_stats {
    std::int64_t completed = 0;      // files copied plus skipped
    std::int64_t total = 0;          // files of the run
    double files_per_second = 0.0;
    std::int64_t bytes_done = 0;
    std::int64_t bytes_total = 0;
    double bytes_per_second = 0.0;
};

// What one worker's reads from the phone have brought: every byte (a file read again after its
// connection dropped included, so it never falls), and how long its newest read took to answer,
// which is the time the bytes that came with it took.
struct worker_reads {
    std::int64_t bytes = 0;
    double took = 0.0;  // seconds
};

// The run's figures at one moment, for an interface that shows a copy as it happens: the counts
// and bytes of the statistics (whole files), and what has been read so far of the files being
// copied now, which the statistics leave out until each of them is done.
struct live_progress {
    std::int64_t completed = 0;        // files copied plus skipped
    std::int64_t total = 0;            // files of the run
    std::int64_t bytes_done = 0;       // whole files, copied or earlier copies reused
    std::int64_t bytes_total = 0;
    std::int64_t bytes_copied = 0;     // of bytes_done, the files read from the phone in this run
    std::int64_t bytes_in_flight = 0;  // read so far of the files being copied now
    // Of bytes_total, what the run reads from the phone: the files its preparation found no intact
    // earlier copy of, and those it then had to copy after all, less the files that failed (a
    // failed file is read no more until it is retried). Earlier copies are only verified and kept.
    // Nothing until the preparation has looked the files up.
    std::optional<std::int64_t> bytes_to_read{};
    // Of bytes_total, the files that failed and were not retried: neither done nor read any more.
    std::int64_t bytes_failed = 0;
    // The copy waits for its phone: a request to its file service has waited a while and no answer
    // has come since, by any worker, though a session has opened in this run. Cleared by the next
    // answer.
    bool waiting_for_phone = false;
    // Each worker's reads so far, by worker id, once it has taken a file to copy.
    std::map<int, worker_reads> reads{};
    // Each worker's bytes written to the PC so far, by worker id, once it has taken a file: every
    // chunk it wrote, those of a file written again after its connection dropped included, so it
    // never falls. A chunk is written once its read is answered, and the next read waits for it.
    std::map<int, std::int64_t> written{};
    // The workers whose chunk is being written to the PC now, by worker id: each of them waits for
    // the disk, not for the phone.
    std::set<int> writing{};
};

// What the worker callback receives with a worker id (from 1).
struct worker_status {
    std::string status;     // "idle", "copying", "converting", "ok", "skipped", "stopped", "reconnecting", "failed"
    std::string last_file;  // file name, empty by default
    bool active = false;
    std::int64_t files = 0;  // files this worker has taken
    std::optional<double> mbps;  // copy rate of the last file in MiB/s, only when given
};

// The values of the success callback.
struct saved_file_result {
    int worker_id = 0;
    std::string remote_path;
    std::string local_path;  // first recorded output
    std::int64_t bytes = 0;
    bool reused = false;  // an earlier copy verified and kept: nothing was read from the phone
    // What the person should know about a file that is saved but not as asked: a HEIC photo kept
    // without its JPEG, and why. Nothing for a file saved as asked.
    std::optional<std::string> warning{};
};

// What run() returns and the summary property shows.
struct transfer_summary {
    std::int64_t copied = 0;
    std::int64_t skipped = 0;
    std::int64_t failed = 0;
    bool stopped = false;
    std::vector<std::string> errors;
    std::int64_t total = 0;
    // Set when the run ended on a lost connection and the device service's list answers without
    // the phone over the run's connection type (asked at the run's end, which may wait up to the
    // device layer's listing limit, 5 s, or 10 s when its listing worker must start anew): the
    // text of that error, which `errors` holds too. The files the run never reached are then left
    // out as after a stop, neither copied nor failed. A phone still listed that cannot be reached,
    // and any end at which the listing fails or times out (it tells nothing of the phone), end the
    // run with an ordinary error instead: the phone's own reason.
    std::optional<std::string> connection_lost;
    // The phone paths of the failed items whose phone file is no longer the one scanned (its size
    // or revision changed since the scan), in first-failure order: a recorded copy of such an item
    // is of the phone's earlier file, so no window counts it as on the PC.
    std::vector<std::string> changed_on_phone;
    // The phone paths of the run's items, not saved by it, of which the engine knows that no
    // intact copy is on the PC: the failed items the phone no longer has and of which no intact
    // earlier copy was found (failed with `GoneFromPhone`), in first-failure order, then any other
    // item whose copies recorded at the phone's revision the recovery check found damaged or
    // missing. A recorded copy of such an item is no copy of it, so no window counts it as on the PC.
    std::vector<std::string> no_intact_copy;
};

// A statistics callback takes either all six values or only the first three (completed, total,
// files per second); a callable of either shape converts to this.
class StatsCallback {
public:
    using Full = std::function<void(std::int64_t completed, std::int64_t total, double files_per_second,
                                    std::int64_t bytes_done, std::int64_t bytes_total, double bytes_per_second)>;
    using Short = std::function<void(std::int64_t completed, std::int64_t total, double files_per_second)>;

    StatsCallback() = default;
    StatsCallback(std::nullptr_t) {}
    template <class F>
        requires std::invocable<F&, std::int64_t, std::int64_t, double, std::int64_t, std::int64_t, double>
    StatsCallback(F f) : full_(std::move(f)) {}
    template <class F>
        requires(!std::invocable<F&, std::int64_t, std::int64_t, double, std::int64_t, std::int64_t, double> &&
                 std::invocable<F&, std::int64_t, std::int64_t, double>)
    StatsCallback(F f) : short_(std::move(f)) {}

    explicit operator bool() const { return full_ || short_; }
    const Full& full() const { return full_; }
    const Short& short_form() const { return short_; }

private:
    Full full_;
    Short short_;
};

using ProgressCallback = std::function<void(double percent)>;
using LogCallback = std::function<void(const std::string& line)>;
using WorkerCallback = std::function<void(int worker_id, const worker_status& info)>;
using SuccessCallback = std::function<void(const saved_file_result& result)>;
using FailedCallback = std::function<void(const std::string& remote_path, const std::string& reason)>;
// The receipt writer: one row per call (phone path, local path, size, ok, worker id, error text).
using ManifestWriter = std::function<void(const std::string& remote, const std::string& local, std::int64_t size,
                                          bool ok, int worker, const std::optional<std::string>& error)>;

}  // namespace ky::pull_engine
