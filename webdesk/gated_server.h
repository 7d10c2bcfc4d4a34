#pragma once
// cpp-httplib's server with our own way of taking connections: every accepted connection waits at
// the request gate until its whole request has arrived, and only then is served, once, on one of
// the request threads (the answer closes the connection). A slow client therefore never holds a
// request thread while it sends, nor between requests.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <httplib.h>

#include "core/unique_fd.h"
#include "webdesk/request_gate.h"
#include "webdesk/request_threads.h"

namespace ky::webdesk {

class GatedServer : public httplib::Server {
  public:
    // Starts `threads` request threads and the gate. Throws what RequestGate throws.
    GatedServer(std::size_t threads, GateLimits limits);
    // Stops the gate and the request threads first: both call into this object.
    ~GatedServer() override;

    // After the listening loop has ended: closes the waiting connections, lets the requests
    // under way finish and joins every thread. A second call does nothing.
    void stop_serving();

    const RequestGate& gate() const { return *gate_; }

  private:
    // httplib's accept loop hands every accepted connection here, on its own thread.
    bool process_and_close_socket(int sock) override;
    // One whole request, answered with "Connection: close". A request thread.
    void _serve(UniqueFd connection, std::string received);

    RequestThreads threads_;
    std::unique_ptr<RequestGate> gate_;
};

}  // namespace ky::webdesk
