#pragma once
// At most one running new interface per user, and a way for a later start to make the running
// one show its window. The name is held by an flock on "<name>.Instance" and the show request
// travels over the datagram socket "<name>.Show", both in the user's private runtime folder.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"

namespace ky::desktop {

class SingleInstance {
  public:
    // Takes the name, or finds it taken. Never throws; nothing is reported. Without a private
    // runtime folder, or when the lock cannot be made, this process counts as first and both
    // operations below do nothing. Call once per process, before the waiter is wanted. `clock`
    // (the real one when null) times the retries of show_existing.
    explicit SingleInstance(const std::string& name = "Kestrelyn",
                            std::shared_ptr<const Clock> clock = nullptr);

    // True when this process holds the name. Fixed at construction.
    bool first() const noexcept { return first_; }

    // Asks the process that holds the name to show its window, once. The holder takes the name
    // before it binds the socket, so a start in between finds nobody listening yet: while the
    // name stays taken, the request is sent again every SHOW_RETRY_PAUSE seconds for up to
    // SHOW_RETRY_LIMIT. Any other failure is ignored. Any thread.
    void show_existing() const;

    static constexpr double SHOW_RETRY_PAUSE = 0.02;
    static constexpr double SHOW_RETRY_LIMIT = 1.0;

    // Starts the daemon thread "single-instance", which calls `callback` on itself once for every
    // wake-up of the show signal (signals that arrive before it wakes merge into one). An ordinary
    // exception from the callback is logged as "Could not show the window" and waiting goes on.
    // Does nothing in a process that does not hold the name, since only the holder receives the
    // signal. The thread shares the lock and the socket, so they stay open for as long as it runs,
    // which is the life of the process. Any thread.
    void on_show_request(std::function<void()> callback) const;

  private:
    struct ShowEvent;
    bool first_ = true;
    std::shared_ptr<ShowEvent> _event;  // null: no show signal in this process
    std::shared_ptr<const Clock> clock_;
};

}  // namespace ky::desktop
