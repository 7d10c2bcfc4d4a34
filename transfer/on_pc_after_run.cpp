/*
 * Drops the items whose copies the summary rules out, then lets the checkpoint lookup decide about
 * the rest.
 */
#include "transfer/on_pc_after_run.h"

#include "transfer/saved_copies.h"

namespace ky::pull_engine {

std::set<std::string> on_pc_after_run(const std::filesystem::path& state_dir, const std::string& device,
                                      const std::vector<transfer_item>& items,
                                      const transfer_summary* summary, int busy_ms) {
    std::set<std::string> no_copy;
    if (summary) {
        no_copy.insert(summary->changed_on_phone.begin(), summary->changed_on_phone.end());
        no_copy.insert(summary->no_intact_copy.begin(), summary->no_intact_copy.end());
    }
    // Items are matched by phone path alone; the size goes along for the lookup.
    std::vector<transfer_item> asked;
    for (const transfer_item& item : items)
        if (!no_copy.contains(item.first)) asked.push_back(item);
    // With nothing left to ask, the checkpoint is not consulted, so there is no wait.
    if (asked.empty()) return {};
    return copy_records::still_saved_paths(state_dir, device, asked, busy_ms);
}

}  // namespace ky::pull_engine
