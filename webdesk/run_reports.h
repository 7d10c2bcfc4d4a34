#pragma once
// The engine's reports of one run, which come on its threads, several at once: each becomes page
// events at once, and what the run's result needs of them (the engine's text of each failure, the
// photos saved without their JPEG, the bytes read) is kept for the coordinator. The callbacks share
// this object's state, so they may outlive it; the desk must outlive them (its coordinator holds it
// until the run's transfer is gone).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transfer/transfer_types.h"
#include "webdesk/copy_progress.h"

namespace ky::webdesk {

class Transfer;
class WebDesk;

using PathIds = std::map<std::string, std::int64_t>;

// The id of the library item at the phone path `remote`, when the run's library has one.
std::optional<std::int64_t> id_of(const PathIds& ids, const std::string& remote);
// The part of a phone path after its last slash.
std::string file_name(const std::string& remote);

class RunReports {
  public:
    // `path_ids`: the run's copy of the library's path index, read without the state lock; the
    // library cannot change while a transfer runs (scans are refused).
    RunReports(WebDesk& desk, std::shared_ptr<const PathIds> path_ids,
               std::shared_ptr<CopyProgress> progress);

    // The engine's four callbacks. `saved` stores each saved item in the desk's `saved_files`.
    pull_engine::SuccessCallback saved() const;
    pull_engine::FailedCallback failed() const;
    pull_engine::WorkerCallback worker() const;
    // Called by the engine under its own lock, which the figures of the moment take again on the
    // same thread.
    pull_engine::StatsCallback stats() const;
    // Posts the page's "progress" now: the newest statistics raised to the figures of the moment.
    std::function<void()> post_progress() const;
    // The run's transfer, for its figures of the moment: set before it runs, so before any report.
    // Not owned: the transfer holds these callbacks.
    void set_running(const std::shared_ptr<Transfer>& transfer);

    const std::shared_ptr<CopyProgress>& progress() const;
    // The engine's own text of the failure of `remote` (its receipt row's), empty when none came;
    // the failed list it gives at the end has paths only.
    std::string reason_of(const std::string& remote) const;
    // The files saved but not as asked, with the engine's reason, one entry per file in the order
    // they were saved.
    std::vector<std::pair<std::string, std::string>> warnings() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ky::webdesk
