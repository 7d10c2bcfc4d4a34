#pragma once
// The first saved output of each item of the current or last transfer. The transfer's success
// callback adds to it from the worker threads without the application lock, so it guards itself.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ky::webdesk {

class SavedFiles {
  public:
    // Keeps the first path recorded for an item.
    void add(std::int64_t item_id, const std::string& path) {
        std::lock_guard lock(mutex_);
        paths_.emplace(item_id, path);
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
    void clear() {
        std::lock_guard lock(mutex_);
        paths_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::int64_t, std::string> paths_;
};

}  // namespace ky::webdesk
