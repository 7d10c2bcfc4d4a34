#pragma once
// Which recorded copies are still in a destination: a checkpoint row of the phone, matched by phone
// path and size, counts only while one of its output files is there with its recorded size, and
// while no check of the engine has found its copy damaged or missing (a mark the journal keeps
// until the row is written again or the copy is found intact). Sizes alone are quick but blind to a
// copy damaged at its size, which only the engine's hashing sees. Both windows ask this at a run's
// end, and the new interface's saved-state check for its library. It reads the checkpoint database
// read-only, without the transfer lock, also one of a version that kept no such marks.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ky::copy_records {

// (phone path, size in bytes) of one item.
using ItemPair = std::pair<std::string, std::int64_t>;

// The pairs of the phone `device` (its identity text, matched exactly) recorded in the checkpoint
// of `state_dir` whose copy is still there and not found damaged; with `only`, just those among
// them, so that no other row's files are looked at. A state folder without a checkpoint has none.
// Waits up to `busy_ms` for a writer. Throws SqliteError.
std::set<ItemPair> still_saved_pairs(const std::filesystem::path& state_dir, const std::string& device,
                                     int busy_ms, const std::set<ItemPair>* only = nullptr);

// The phone paths among `items` whose copy is still in the destination of `state_dir`. Throws
// SqliteError.
std::set<std::string> still_saved_paths(const std::filesystem::path& state_dir, const std::string& device,
                                        const std::vector<ItemPair>& items, int busy_ms);

}  // namespace ky::copy_records
