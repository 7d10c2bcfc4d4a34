#pragma once
// The first saved output of each item of the current or last transfer. The transfer's success
// callback adds to it from the worker threads without the application lock, so it guards itself.
// It remembers the order of first addition, for the last few saved items the page fans out.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ky::webdesk {

class SavedFiles {
  public:
    // Keeps the first path recorded for an item.
    void add(std::int64_t item_id, const std::string& path) {
        std::lock_guard lock(mutex_);
        if (paths_.emplace(item_id, path).second) order_.push_back(item_id);
    }
    std::optional<std::string> get(std::int64_t item_id) const {
        std::lock_guard lock(mutex_);
        const auto found = paths_.find(item_id);
        if (found == paths_.end()) return std::nullopt;
        return found->second;
    }
    std::map<std::int64_t, std::string> copy() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    // The ids of the last `count` (or fewer) items, in the order in which they were first added.
    std::vector<std::int64_t> last(std::size_t count) const {
        std::lock_guard lock(mutex_);
        const std::size_t from = order_.size() > count ? order_.size() - count : 0;
        return {order_.begin() + static_cast<std::ptrdiff_t>(from), order_.end()};
    }
    void clear() {
        std::lock_guard lock(mutex_);
        paths_.clear();
        order_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::int64_t, std::string> paths_;
    std::vector<std::int64_t> order_;  // ids in the order of their first addition
};

}  // namespace ky::webdesk
