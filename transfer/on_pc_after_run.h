#pragma once
// Which items of a run are on the PC at its end, for both windows: the one answer to that
// question, so that neither window counts a copy the engine found to be no copy of the phone's
// file.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "transfer/transfer_types.h"

namespace ky::pull_engine {

// The phone paths among `items` (phone path, scanned size) that the run did not save itself but
// that are on the PC at its end: recorded in the checkpoint of `state_dir` for the phone `device`
// with a copy there now (copy_records::still_saved_paths), unless the run's `summary` names them
// as changed on the phone since the scan (their copy is of the phone's earlier file) or as
// without an intact copy (gone from the phone without one, or their copies damaged). Without a
// summary the checkpoint alone answers. Waits up to `busy_ms` for a writer of the checkpoint.
// Throws copy_records::SqliteError.
std::set<std::string> on_pc_after_run(const std::filesystem::path& state_dir, const std::string& device,
                                      const std::vector<transfer_item>& items,
                                      const transfer_summary* summary, int busy_ms);

}  // namespace ky::pull_engine
