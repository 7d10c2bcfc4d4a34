/*
 * Turns the engine's callbacks into page events and keeps what the run's result needs later. The
 * callbacks share one State, so they work on the same records whichever thread calls them; current
 * files, failure texts and warnings each sit behind their own mutex. Saved and failed paths are
 * looked up in the run's path index, since the page is told of items by id. Progress goes another
 * way: statistics and worker states feed CopyProgress, whose figures are joined with the
 * transfer's live ones when posted. set_running must come before the run, because `running` is
 * read without a lock.
 */
#include "webdesk/run_reports.h"

#include <algorithm>
#include <mutex>

#include "webdesk/web_desk.h"

namespace ky::webdesk {
namespace {

// The file each worker copies or converts now. The engine's workers report at once; an update
// and the list it posts are one step, so the newest list posted is always the newest state.
class CurrentFiles {
  public:
    // `post` runs with the mutex held, so it must not call back into this object.
    void report(int wid, const pull_engine::worker_status& info,
                const std::function<void(const Value&)>& post) {
        std::lock_guard lock(mutex_);
        if (info.status == "copying" || info.status == "converting")
            files_[wid] = info.last_file;
        else
            files_.erase(wid);
        std::vector<std::string> names;
        // A worker whose file name is empty is left out, and a name that two workers share is
        // listed twice.
        for (const auto& [worker, name] : files_)
            if (!name.empty()) names.push_back(name);
        // Sorted by name, so the order does not depend on worker ids: worker 1 on "b.jpg" and
        // worker 2 on "a.jpg" post a.jpg, then b.jpg.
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

// The engine's own text for each file that failed. The newest text of a path wins.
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

Value id_or_null(const PathIds& ids, const std::string& remote) {
    const std::optional<std::int64_t> id = id_of(ids, remote);
    return id ? Value(*id) : Value(nullptr);
}

}  // namespace

std::optional<std::int64_t> id_of(const PathIds& ids, const std::string& remote) {
    const auto found = ids.find(remote);
    if (found == ids.end()) return std::nullopt;
    return found->second;
}

std::string file_name(const std::string& remote) {
    const std::size_t slash = remote.rfind('/');
    return slash == std::string::npos ? remote : remote.substr(slash + 1);
}

// Owned jointly by RunReports and its callbacks. The transfer is held weakly because it holds
// callbacks that own this state; a shared pointer would close a cycle and neither would be freed.
struct RunReports::State {
    WebDesk& desk;
    const std::shared_ptr<const PathIds> path_ids;
    const std::shared_ptr<CopyProgress> progress;
    CurrentFiles current;
    FailureReasons reasons;
    SavedWarnings warnings;
    // Set once, before the run, and read by the engine's threads after.
    std::weak_ptr<Transfer> running;

    void post_progress() const {
        // The locked pointer keeps the transfer alive while its figures are read. When none is
        // set, or it is already gone, default figures stand in and progress is still posted.
        const std::shared_ptr<Transfer> transfer = running.lock();
        desk.emit("progress",
                  progress_payload(
                      progress->figures(transfer ? transfer->figures_now() : pull_engine::live_progress{})),
                  EmitMode::latest);
    }
};

RunReports::RunReports(WebDesk& desk, std::shared_ptr<const PathIds> path_ids,
                       std::shared_ptr<CopyProgress> progress)
    : state_(std::make_shared<State>(desk, std::move(path_ids), std::move(progress))) {}

pull_engine::SuccessCallback RunReports::saved() const {
    return [state = state_](const pull_engine::saved_file_result& report) {
        WebDesk& desk = state->desk;
        // A reused copy adds nothing to the copied bytes but is still reported as saved below.
        if (!report.reused) state->progress->add_copied(report.bytes);
        if (report.warning) {
            state->warnings.add(report.remote_path, *report.warning);
            desk._log(file_name(report.remote_path) + ": " + *report.warning, true);
        }
        const std::optional<std::int64_t> id = id_of(*state->path_ids, report.remote_path);
        // A path outside the index gets no item events, though its bytes and warning were already
        // recorded above.
        if (!id) return;
        // Stored before the events go out, so a page that asks for the item's preview on hearing
        // of it finds the copy.
        desk.saved_files.add(*id, report.local_path);
        desk.emit("item_done", Value::array({*id}), EmitMode::append);
        desk.emit("last_saved",
                  Value{{"id", *id}, {"name", file_name(report.remote_path)}, {"bytes", report.bytes}},
                  EmitMode::latest);
    };
}

pull_engine::FailedCallback RunReports::failed() const {
    return [state = state_](const std::string& remote, const std::string& reason) {
        state->reasons.add(remote, reason);
        // The payload is an array holding one row of id, name and reason. Unlike a saved file, a
        // failed one without an id is still posted, with null in the id's place.
        state->desk.emit(
            "item_failed",
            Value::array({Value::array({id_or_null(*state->path_ids, remote), file_name(remote), reason})}),
            EmitMode::append);
    };
}

pull_engine::WorkerCallback RunReports::worker() const {
    return [state = state_](int wid, const pull_engine::worker_status& info) {
        WebDesk& desk = state->desk;
        state->current.report(wid, info,
                              [&desk](const Value& names) { desk.emit("current", names, EmitMode::latest); });
        // The page learns at once that the copy waits for its phone, and that it moves again.
        if (state->progress->worker(wid, info.status)) state->post_progress();
    };
}

pull_engine::StatsCallback RunReports::stats() const {
    return [state = state_](std::int64_t completed, std::int64_t total, double, std::int64_t bytes_done,
                            std::int64_t bytes_total, double) {
        // Stored first, so that the post that follows already includes these numbers.
        state->progress->stats(completed, total, bytes_done, bytes_total);
        state->post_progress();
    };
}

std::function<void()> RunReports::post_progress() const {
    return [state = state_] { state->post_progress(); };
}

void RunReports::set_running(const std::shared_ptr<Transfer>& transfer) {
    state_->running = transfer;
}

// The reference points into the shared state; copy the pointer to keep it beyond that state's
// life.
const std::shared_ptr<CopyProgress>& RunReports::progress() const {
    return state_->progress;
}

std::string RunReports::reason_of(const std::string& remote) const {
    return state_->reasons.of(remote);
}

std::vector<std::pair<std::string, std::string>> RunReports::warnings() const {
    return state_->warnings.all();
}

}  // namespace ky::webdesk
