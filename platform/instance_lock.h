#pragma once
// A per-user "name in use" marker: an exclusive flock on a lock file. The lock belongs to the open
// file, so it ends with the process however the process ends, and a lock file left behind by an
// ended process never blocks the next one.

#include <filesystem>

#include "core/unique_fd.h"

namespace ky::platform {

class InstanceLock {
  public:
    enum class Outcome {
        acquired,        // this process now holds the name
        held_elsewhere,  // another open of the file (another process, usually) holds it
        failed,          // the file could not be opened or locked for another reason
    };

    // Opens (creating with mode 0600, never following a link) and tries to lock `path` without
    // waiting. Never throws.
    static InstanceLock try_acquire(const std::filesystem::path& path);

    Outcome outcome() const noexcept { return outcome_; }

    // True when some open of the lock file holds the lock now, or when that cannot be told; false
    // when the file is missing or the lock is free. Finds out with a shared lock taken and dropped
    // at once, never creating the file. Never throws.
    static bool is_held(const std::filesystem::path& path) noexcept;

  private:
    InstanceLock(Outcome outcome, UniqueFd fd) : outcome_(outcome), fd_(std::move(fd)) {}
    Outcome outcome_;
    UniqueFd fd_;  // held open while acquired; closing it releases the lock
};

}  // namespace ky::platform
