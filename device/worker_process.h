#pragma once
// One device worker process: this program started again (posix_spawn of /proc/self/exe, never a
// copy of our memory) with the worker's arguments, the child's pipe end as descriptor 3 and no
// other descriptor of ours above the standard three. It is held through a pidfd, so ending or
// waiting for it can never hit a reused process id, and it is always reaped: by `wait`, or, when
// it outlives its owner, by a thread that waits for it. Thread-safe.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/unique_fd.h"

namespace ky::device_link {

class WorkerProcess {
public:
    // The name a worker carries (argv[0]); the kernel keeps its first 15 bytes as the thread name.
    static constexpr const char* NAME = "Kestrelyn-device";

    // Starts a worker that runs the worker routine registered as `routine` on `child_end`.
    // Throws ky::OsError when the process cannot be started.
    static std::unique_ptr<WorkerProcess> start(int child_end, const std::string& routine);

    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True until the process has exited.
    bool is_alive();
    // Ends the process at once (SIGKILL); nothing when it has exited.
    void kill();
    // Waits up to `timeout_seconds` for the process to exit and reaps it. True once it has.
    bool wait(double timeout_seconds);

private:
    WorkerProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    bool try_reap();  // with mutex_ held

    const pid_t pid_;
    std::mutex mutex_;
    UniqueFd pidfd_;  // closed once reaped
    bool reaped_ = false;
};

}  // namespace ky::device_link
