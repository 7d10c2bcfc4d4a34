#pragma once
// A flag that threads can wait on, like threading.Event.

#include <condition_variable>
#include <mutex>
#include <optional>

namespace ky {

class Event {
public:
    void set();
    void clear();
    bool is_set() const;
    // Waits until the flag is set or the time runs out (none: no limit). Returns the flag.
    bool wait(std::optional<double> timeout_seconds = std::nullopt) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool flag_ = false;
};

}  // namespace ky
