#pragma once
// Where the local server's connections wait until their whole request has arrived, so that only
// complete requests reach the request threads: a client that sends a byte now and then holds a
// descriptor here for a few seconds at most, never a thread the page's own requests need.
//
// One thread, "request-gate", reads what every waiting connection sends. A connection whose
// request is complete goes to `ready` with the bytes read so far; one that has not sent its whole
// request within the deadline is closed (answered 408 when it had sent part of one); one that
// sends something never served (a head too long, a body too large or without a length) is
// answered with that status and closed. A browser's requests arrive whole within milliseconds;
// of the connections from one client address that have waited longer than `grace`, only
// `per_address` may stay, the longest waiting giving way first, and at most `total` connections
// wait in all. A newcomer is never the one refused, so the page's next request always gets in.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "webdesk/request_head.h"

namespace ky::webdesk {

struct GateLimits {
    std::chrono::milliseconds deadline{5000};  // from arrival to the whole request
    std::chrono::milliseconds grace{1000};     // waiting this long makes a connection count as slow
    std::size_t per_address = 4;               // slow connections one client address may keep waiting
    std::size_t total = 64;
    RequestLimits request = {};
};

class RequestGate {
  public:
    // Called on the gate's thread with a connection whose request is whole and the bytes read
    // from it; it must not block.
    using Ready = std::function<void(UniqueFd connection, std::string received)>;

    // Starts the thread. Throws ky::OsError when its wake-up descriptor cannot be made.
    RequestGate(GateLimits limits, Ready ready);
    // Stops, closing every waiting connection.
    ~RequestGate();
    RequestGate(const RequestGate&) = delete;
    RequestGate& operator=(const RequestGate&) = delete;

    // Takes a newly accepted connection. Any thread; after stop() the connection is closed at once.
    void admit(UniqueFd connection);
    // Ends the thread and closes every waiting connection. Any thread but the gate's; a second
    // call does nothing.
    void stop();

    // How many connections wait now (admitted, not yet ready, refused or closed). Any thread.
    std::size_t waiting() const;

  private:
    struct Waiting {
        UniqueFd connection;
        std::string address;
        std::string received;
        std::chrono::steady_clock::time_point since;
    };

    void _run();
    void _take_arrivals();
    // Closes the connections past their deadline and the slow ones past their address's cap.
    void _enforce(std::chrono::steady_clock::time_point now);
    // How long poll may sleep before _enforce has something to do (-1: for ever).
    int _timeout(std::chrono::steady_clock::time_point now) const;
    // Reads what the connection has sent; false when it is done with (ready, refused or gone).
    bool _read(Waiting& waiting);
    void _wake();

    const GateLimits limits_;
    const Ready ready_;
    UniqueFd wake_;  // an eventfd
    mutable std::mutex mutex_;
    std::vector<UniqueFd> arrivals_;  // under mutex_
    bool stopping_ = false;           // under mutex_
    std::size_t count_ = 0;           // under mutex_: waiting_.size() as the gate's thread last saw it
    std::list<Waiting> waiting_;      // the gate's thread only; longest waiting first
    std::jthread thread_;
};

}  // namespace ky::webdesk
