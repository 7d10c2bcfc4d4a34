#pragma once
// TransferController: one transfer of chosen phone files into a destination folder, with a pool
// of worker threads, each over its own device session. An interface builds one controller per
// run, calls run() on a thread of its own and blocks there; pause(), resume() and stop() may come
// from any other thread meanwhile. A controller runs once; a retry builds a new one on the old
// one's failed_items().
//
// The class's code is split by job across several files (see transfer/README.md); this header
// holds the whole state, which every part reads and writes under the guard named beside each field.
//
// Lock order: `_lock` is held while the receipt writer, the progress and statistics callbacks and
// two log lines run, so those callbacks must never wait for another thread that needs the
// controller. `_path_lock` is never held together with `_lock`.

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/event.h"
#include "transfer/engine_clock.h"
#include "transfer/phone_requests.h"
#include "transfer/read_pace.h"
#include "transfer/transfer_types.h"
#include "transfer/whole_number.h"
#include "transfer/worker_writes.h"

namespace ky::phone_bridge {
class AfcConnection;
}
namespace ky::copy_records {
class TransferJournal;
}

namespace ky::pull_engine {

// The AFC object that an engine device session hands to its body (the device facade's type).
using AfcObject = phone_bridge::AfcConnection;

// An intact earlier copy of a file the phone no longer has: its outputs, and the phone file's
// revision that they were checked at (recorded again with them when the run adds a JPEG).
struct KeptCopy {
    std::vector<std::string> outputs;
    std::optional<std::string> revision;
};

// The writes to the destination at which a test may hold a worker, as a disk that stops taking
// writes would: each chunk of a copy written to its temporary file, and each checkpoint record of
// a file.
enum class DiskWrite { chunk, sync, record };

// The constructor's arguments. Every field has the default the interfaces rely on; build it with
// designated initializers.
struct TransferOptions {
    std::vector<transfer_item> items{};
    std::string dest_root{};
    ProgressCallback progress_callback{};
    LogCallback log_callback{};
    StatsCallback stats_callback{};
    WholeNumber num_workers = 3;
    bool flatten = false;
    bool convert_heic = false;
    bool delete_heic_after_convert = false;
    bool keep_heic_original = false;
    WorkerCallback worker_callback{};
    SuccessCallback success_callback{};
    FailedCallback failed_callback{};
    ManifestWriter manifest_writer{};
    std::optional<std::string> device_id{};
    std::string connection_type = "USB";

    // Injected for tests: the engine's clock (statistics, every wait of the workers and the
    // retrying session), the free bytes of the volume that holds a folder (default: the file
    // system's bytes available to the program), a call on the worker's thread the moment a
    // copy from the phone has its final name, before anything else happens to it, and one on the
    // worker's thread before each of its writes named by DiskWrite, with the bytes of a chunk or of
    // the copy a sync takes to the disk (none told for a record).
    std::shared_ptr<const EngineClock> clock{};
    std::function<std::uintmax_t(const std::filesystem::path&)> free_bytes{};
    std::function<void(const std::string& local_path)> published{};
    std::function<void(DiskWrite write, std::int64_t bytes)> writing{};
};

// A FIFO queue of transfer items, safe for several threads. Takes never wait.
class ItemQueue {
public:
    void put(transfer_item item);
    std::optional<transfer_item> get_nowait();
    bool empty() const;
    std::size_t size() const;
    // Marks one taken item handled. Nothing waits for this count; it is kept for checks.
    void task_done();
    std::int64_t unfinished() const;

private:
    mutable std::mutex mutex_;
    std::deque<transfer_item> items_;
    std::int64_t unfinished_ = 0;
};

// Files taken per worker id; each worker raises only its own entry, while others read.
class WorkerFileCounts {
public:
    void increment(int wid);
    std::int64_t get(int wid) const;  // 0 for an id without an entry

private:
    mutable std::mutex mutex_;
    std::map<int, std::int64_t> counts_;
};

class TransferController {
public:
    // Validates and stores the options (see the .cpp for the order of the checks). Opens nothing;
    // touches the file system only to resolve dest_root. Throws ky::Error with the user sentence.
    explicit TransferController(TransferOptions options);
    // Stops and waits for every worker still running (normally run() has already done both).
    // Destroy a controller only after run() has returned, or when it never ran.
    ~TransferController();
    TransferController(const TransferController&) = delete;
    TransferController& operator=(const TransferController&) = delete;

    // --- Public control; any thread ---
    transfer_summary run();  // the whole transfer, once; blocks the calling thread
    void pause();
    void resume();
    void stop();
    bool is_running() const { return _running.load(); }
    void join();  // waits for every worker thread, including those started meanwhile
    void scale_workers(const WholeNumber& new_count);
    int retry_failed();

    // --- Properties; any thread ---
    bool _delete_original() const { return convert_heic && delete_heic_after_convert && !keep_heic_original; }
    std::vector<transfer_item> failed_items() const;
    transfer_summary summary() const;
    // The figures of the run now, with what has been read of the files being copied; one
    // snapshot under `_lock`.
    live_progress figures_now() const;

    // --- Engine internals (called by the workers and the run) ---

    // Shuts down the connection of every open device session in `_services`.
    void _interrupt_sockets();
    // Registers / removes an open session's AFC object; `interrupt` shuts its connection down in
    // both directions (an OsError it throws is ignored). It is called outside `_lock`, so it must
    // not depend on the AFC object still existing: pass `_interrupter(service)`, which holds a
    // weak reference. Both take `_lock`.
    void _add_service(AfcObject* service, std::function<void()> interrupt);
    void _discard_service(AfcObject* service);

    // Failures, fatal errors and receipt rows.
    void _fatal(const std::exception& error);
    void _fatal(const std::string& text);
    // As _fatal, for an error that ends the run because of `cause`: when that error says the
    // phone's connection is gone (a session-lost kind), the run has no error yet and the device
    // service's list answers without the phone, the run is recorded as ended by the phone's lost
    // connection before it stops. A phone still listed, or a listing that fails or times out, makes
    // it an ordinary error of the run, with the phone's own reason. Call it without holding
    // `_lock`: it asks the device service.
    void _fatal(const std::string& text, const std::exception_ptr& cause);
    void _manifest(const std::string& remote, const std::string& local, std::int64_t size, bool ok, int worker,
                   const std::optional<std::string>& error = std::nullopt);
    void _failure(const std::string& remote, std::int64_t size, const std::string& local, int wid,
                  const std::exception& error);
    void _failure(const std::string& remote, std::int64_t size, const std::string& local, int wid,
                  const std::string& error);

    // Progress, statistics and worker status.
    void _emit_stats();
    void _emit_worker(int wid, const std::string& status, const std::string& last_file = "",
                      std::optional<double> mbps = std::nullopt, bool active = false);

    // Per-file processing (process_file.cpp).
    void _process(AfcObject& service, int wid, const std::string& remote, std::int64_t size);
    std::string _reserve_path(const std::string& candidate);
    [[noreturn]] void _requeue_after_loss(const std::string& remote, std::int64_t size, const std::string& local,
                                          int wid, const std::exception_ptr& error);
    // The intact earlier copy of a file the phone no longer has, as the preparation found it, or
    // nothing.
    std::optional<KeptCopy> _kept_copy(const std::string& remote) const;

    // Worker loop and the retrying session (worker_loop.cpp).
    void _worker(int wid);
    void _retrying_session(const std::optional<std::string>& device_id,
                           const std::function<void(AfcObject& service)>& body);
    // Work in steps over the phone that outlives dropped connections: calls `step` in a session
    // of `device_id`, registered in `_services`, until it returns false. A session that cannot
    // open, or drops (a session-lost error of a step), is opened again within the worker's limit
    // and waits of the connection type, and the step that failed is called again; the count of
    // reconnects starts again only after a step that succeeded. Throws the last error once the
    // limit is passed, any other error of a step or of a non-retryable opening at once, and
    // TransferCancelled on a stop. The steps ask the phone through `_phone_requests`, and each one
    // that succeeds is headway for the run's watch.
    void _resuming_session(const std::function<bool(AfcObject& service)>& step);

    // The run's watch of the phone (progress_watch.cpp), on the thread "transfer-watchdog" that
    // run() starts before the preparation and joins.
    // An error a worker or the preparation met on the phone (a dropped session, a failed opening):
    // the reason a run ends with when the phone stays silent or moves nothing after it.
    void _note_phone_error(const std::exception_ptr& error);
    // Until the stop event: says the run waits for its phone once the phone has been silent
    // (`_phone_requests`) for _WAITING_FOR_PHONE seconds, or clearly longer than it usually takes
    // to answer the kind of request that waits where that is longer (UsualSilence), and ends the
    // run with the phone's reason through _fatal once it has been silent for _STALL_LIMIT seconds,
    // or has had requests waiting or answered for _NO_HEADWAY_LIMIT seconds without headway. Time
    // paused is neither, and starts both counts again. It publishes the phone's time by which the
    // requests are timed.
    void _watch_progress();

    // Preparation and the worker pool.
    void _prepare();
    void _spawn_worker();

    // --- Configuration (fixed after construction unless noted) ---
    std::vector<transfer_item> items;
    std::int64_t total = 0;
    std::string dest_root;
    std::optional<std::string> device_id;  // filled by _prepare when it was nothing
    std::string connection_type;
    ProgressCallback progress_callback;
    LogCallback log_callback;
    StatsCallback stats_callback;
    WorkerCallback worker_callback;
    SuccessCallback success_callback;
    FailedCallback failed_callback;
    ManifestWriter manifest_writer;  // called only under `_lock`
    int num_workers = 3;              // `_lock`
    bool flatten = false;
    bool convert_heic = false;
    bool delete_heic_after_convert = false;
    bool keep_heic_original = false;
    std::string _variant;
    std::shared_ptr<const EngineClock> _clock;
    std::function<std::uintmax_t(const std::filesystem::path&)> _free_bytes;
    std::function<void(const std::string& local_path)> _published;
    std::function<void(DiskWrite write, std::int64_t bytes)> _writing;

    // --- Synchronisation ---
    mutable std::recursive_mutex _lock;
    std::mutex _path_lock;
    std::set<std::string> _reserved;  // `_path_lock`
    Event _stop_event;                // never cleared
    Event _pause_event;

    // --- Run state ---
    std::atomic<bool> _running{false};  // written under `_lock`, read anywhere
    bool _started = false;              // `_lock`
    std::atomic<bool> _cancelled{false};
    bool _workers_ready = false;  // `_lock`
    struct WorkerThread {
        std::jthread thread;
        std::shared_ptr<Event> finished;  // set when the worker's function has returned
    };
    std::vector<WorkerThread> _threads;  // `_lock`; never shrinks
    struct OpenService {
        AfcObject* service;               // compared only, never called through
        std::function<void()> interrupt;  // safe to call after the session has ended
    };
    std::vector<OpenService> _services;  // `_lock`
    int _active_workers = 0;             // `_lock`
    int _desired_workers = 3;            // `_lock`

    // --- Results and statistics ---
    std::vector<transfer_item> _failures;  // `_lock`; one entry per phone path, in first-failure order
    std::vector<std::string> errors;       // `_lock`; each text once
    // `_lock`; the text of the error that ended the run because the phone's connection went away.
    std::optional<std::string> _connection_lost;
    // `_lock`; the failed files whose phone file changed since the scan, in first-failure order
    // (a file leaves it once it is finished after all).
    std::vector<std::string> _changed_on_phone;
    // `_lock`; the failed files that the phone no longer has and of which no intact earlier copy
    // was found, in first-failure order (a file leaves it once it is finished after all).
    std::vector<std::string> _gone_without_copy;
    // `_lock`; the files whose copies recorded at the phone's revision the preparation found
    // damaged or missing, until the run saves them. Set by the preparation.
    std::set<std::string> _damaged_copies;
    std::int64_t _copied = 0;              // `_lock`
    std::int64_t _skipped = 0;             // `_lock`
    std::int64_t _bytes_done = 0;          // `_lock`
    std::int64_t _bytes_copied = 0;        // `_lock`; of `_bytes_done`, the files read from the phone
    // Bytes read so far of the files being copied now. Each worker raises it as it reads, without
    // a lock; a file's share leaves it under `_lock` in the same step in which the file joins
    // `_bytes_done`, so a snapshot under `_lock` never counts a file twice.
    std::atomic<std::int64_t> _bytes_in_flight{0};
    std::int64_t _bytes_total = 0;
    std::optional<std::int64_t> _bytes_to_read;  // `_lock`; set once the preparation has looked the files up
    // The files the preparation expects to reuse, until one of them is copied after all. `_lock`.
    std::set<std::string> _expected_reuse;
    // The failed files whose bytes left `_bytes_to_read`, with those bytes. `_lock`.
    std::map<std::string, std::int64_t> _unread_failures;
    WorkerFileCounts _w_files;
    // Each worker's pace of reading, by worker id: the map is `_lock`; an entry, once made, lives
    // as long as the controller, and only its worker reads through it.
    std::map<int, std::unique_ptr<ReadPace>> _read_paces;
    // Each worker's writing to the temporary files of its copies, by worker id, alike.
    std::map<int, std::unique_ptr<WorkerWrites>> _writes;
    double _t0 = 0.0;

    // --- Checkpoint and recovery (written by _prepare before any worker starts) ---
    std::shared_ptr<copy_records::TransferJournal> _journal;
    std::map<std::string, std::vector<std::string>> _resumed;
    std::map<std::string, std::string> _source_revisions;
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> _existing;
    // Files the phone no longer had at the recovery check, to the outputs of their intact
    // earlier copy.
    std::map<std::string, std::vector<std::string>> _gone_copies;
    // Files to be copied again, to the outputs of an intact copy of another kind at the revision
    // the phone gave (the JPEG alone of a run that converted): kept if the phone loses the file.
    std::map<std::string, std::vector<std::string>> _other_copies;
    // The revision at which each copy of `_gone_copies` was checked.
    std::map<std::string, std::string> _gone_revisions;
    // While the run converts: HEIC files to the intact JPEG an earlier run made of them, and the
    // revision it was checked at. Taken up with the original, never made a second time.
    std::map<std::string, std::pair<std::string, std::string>> _saved_jpegs;
    bool _missing_revision_warning = false;  // `_lock`

    // --- Progress watch ---
    // Every request of the engine to the phone's file service, its answers and the headway.
    PhoneRequests _phone_requests;
    std::exception_ptr _phone_error;  // `_lock`; the newest error noted
    PhoneRequests::Counts _phone_error_at;  // `_lock`; `_phone_requests` when it was noted
    std::map<std::string, int> _losses;      // `_lock`
    ItemQueue q;

    // What the run reads from the phone, once the preparation has found its earlier copies.
    void _expect_reads();
    // A file the preparation expected to reuse is copied after all: its bytes are read too.
    void _read_after_all(const std::string& remote, std::int64_t size);
    // A failed file is read no more: its bytes leave those to read, once. Caller holds `_lock`.
    void _reads_end_in_failure(const std::string& remote, std::int64_t size);
    // A failed file goes back on the queue, or was finished after all: its bytes are read again.
    // Caller holds `_lock`.
    void _reads_resume(const std::string& remote);
    // The pace of worker `wid`'s reads, made with its first file.
    ReadPace& _read_pace(int wid);
    // Worker `wid`'s writing, made with its first file.
    WorkerWrites& _writes_of(int wid);
    // Sets the entry of `_failures` for `remote` (keeping its first position); caller holds `_lock`.
    void _set_failure(const std::string& remote, std::int64_t size);
    // Removes `remote` from `_failures` when present; caller holds `_lock`.
    void _clear_failure(const std::string& remote);
};

}  // namespace ky::pull_engine
