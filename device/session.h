#pragma once
// The parent side of one device worker process. Requests run one at a time; each waits for its
// reply at most its time limit, counted from when it is sent. A session whose request timed out,
// whose worker ended, or that was shut down is closed for good and refuses every request with
// kind "lost". The session also stands where callers expect a connection's socket:
// `shutdown` ends the worker at once from any thread, without waiting for a request in flight.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device/bridge_types.h"
#include "device/message_pipe.h"
#include "device/worker_process.h"

namespace ky::device_link {

class _Session : public phone_bridge::ServiceSocket {
public:
    static constexpr double DEFAULT_TIMEOUT = 20.0;
    static constexpr double CLOSE_WAIT = 1.0;  // for an orderly stop
    static constexpr double KILL_WAIT = 0.5;   // after ending the worker

    // Starts a worker process running the routine registered as `worker` ("native": the real
    // libraries). Returns once it is started, not once it is ready. Throws ky::OsError when it
    // cannot be started.
    explicit _Session(const std::string& worker = "native");
    // Closes the session (see close).
    ~_Session() override;
    _Session(const _Session&) = delete;
    _Session& operator=(const _Session&) = delete;

    // Sends (method, arguments) and returns the result. Throws NativeDeviceError: the worker's own
    // error (rebuilt from its record), "other" for a refused request, "timeout" when no reply came
    // in time, "lost" for a closed session or a pipe that failed. Any thread; waits for the
    // request lock without a limit.
    PlistValue call(const std::string& method, PlistValue::Array arguments = {},
                    double timeout = DEFAULT_TIMEOUT);

    // Marks the session closed and ends the worker at once. Any thread, never waits.
    void shutdown(int how = 2) override;
    // Accepted and without effect: each request has its own time limit.
    void settimeout(std::optional<double> seconds) override;

    // Asks an idle worker to stop (waiting up to 1 s), then ends it if it is still there and
    // waits up to 0.5 s more. Never waits for a request in flight. Harmless when repeated.
    void close();

    bool closed() const { return closed_.load(); }
    bool is_alive() const { return process_->is_alive(); }
    pid_t pid() const { return process_->pid(); }

private:
    [[noreturn]] void fail_lost(const std::exception& error);

    MessagePipe pipe_;  // guarded by lock_
    std::unique_ptr<WorkerProcess> process_;
    std::mutex lock_;
    std::atomic<bool> closed_{false};
};

}  // namespace ky::device_link
