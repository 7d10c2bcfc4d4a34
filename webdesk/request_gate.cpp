#include "webdesk/request_gate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>

#include "core/error.h"
#include "core/thread.h"
#include "webdesk/socket_address.h"

namespace ky::webdesk {
namespace {

using Clock = std::chrono::steady_clock;

const char* reason(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        default: return "Error";
    }
}

// A last answer that never waits: a client that does not read it misses it.
void answer_and_close(UniqueFd connection, int status) {
    const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(connection.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// A connection that waited too long, or gives way to newer ones. One that sent part of a request
// is told why; one that sent nothing is only closed, as servers close idle connections, which a
// browser that opened it ahead of need takes in its stride.
void drop(UniqueFd connection, const std::string& received) {
    if (!received.empty()) answer_and_close(std::move(connection), 408);
}

}  // namespace

RequestGate::RequestGate(GateLimits limits, Ready ready)
    : limits_(limits), ready_(std::move(ready)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) throw OsError::from_errno("The local server's request gate could not be made");
    thread_ = start_joinable_thread("request-gate", [this] { _run(); });
}

RequestGate::~RequestGate() { stop(); }

void RequestGate::admit(UniqueFd connection) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // the connection closes here
        arrivals_.push_back(std::move(connection));
    }
    _wake();
}

void RequestGate::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    _wake();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t RequestGate::waiting() const {
    std::lock_guard lock(mutex_);
    return count_ + arrivals_.size();
}

void RequestGate::_wake() {
    const std::uint64_t one = 1;
    // A full counter (never reached) or any failure still leaves the descriptor readable.
    (void)::write(wake_.get(), &one, sizeof one);
}

void RequestGate::_take_arrivals() {
    std::vector<UniqueFd> arrivals;
    {
        std::lock_guard lock(mutex_);
        arrivals.swap(arrivals_);
    }
    for (UniqueFd& connection : arrivals) {
        if (waiting_.size() >= limits_.total) {
            drop(std::move(waiting_.front().connection), waiting_.front().received);
            waiting_.pop_front();
        }
        // The client's address without its port: every connection of one process counts together.
        std::string address = peer_address(connection.get()).ip;
        waiting_.push_back(Waiting{std::move(connection), std::move(address), {}, Clock::now()});
    }
}

void RequestGate::_enforce(Clock::time_point now) {
    std::map<std::string, std::size_t> slow;
    for (const Waiting& waiting : waiting_)
        if (now - waiting.since >= limits_.grace) ++slow[waiting.address];
    // Longest waiting first: those give way first.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        const bool expired = now - it->since >= limits_.deadline;
        const bool is_slow = now - it->since >= limits_.grace;
        std::size_t& slow_here = slow[it->address];
        if (!expired && !(is_slow && slow_here > limits_.per_address)) {
            ++it;
            continue;
        }
        if (is_slow) --slow_here;
        drop(std::move(it->connection), it->received);
        it = waiting_.erase(it);
    }
}

int RequestGate::_timeout(Clock::time_point now) const {
    if (waiting_.empty()) return -1;
    // The longest waiting comes first, so its deadline is the nearest; a connection turning slow
    // may put its address over the cap.
    Clock::time_point next = waiting_.front().since + limits_.deadline;
    for (const Waiting& waiting : waiting_)
        if (now - waiting.since < limits_.grace) next = std::min(next, waiting.since + limits_.grace);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

bool RequestGate::_read(Waiting& waiting) {
    const std::size_t most = limits_.request.max_head + limits_.request.max_body + 1;
    char buffer[16 * 1024];
    bool ended = false;
    while (waiting.received.size() < most) {
        const std::size_t room = std::min(sizeof buffer, most - waiting.received.size());
        const ssize_t got = ::recv(waiting.connection.get(), buffer, room, MSG_DONTWAIT);
        if (got > 0) {
            waiting.received.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            ended = true;  // a client may close its sending side after a whole request
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;  // reset by the client
    }
    const RequestHead head = check_request_head(waiting.received, limits_.request);
    switch (head.state) {
        case RequestHead::State::complete:
            ready_(std::move(waiting.connection), std::move(waiting.received));
            return false;
        case RequestHead::State::refused:
            answer_and_close(std::move(waiting.connection), head.status);
            return false;
        case RequestHead::State::incomplete:
            return !ended;
    }
    return false;
}

void RequestGate::_run() {
    std::vector<pollfd> watched;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        _take_arrivals();
        const Clock::time_point now = Clock::now();
        _enforce(now);
        {
            std::lock_guard lock(mutex_);
            count_ = waiting_.size();
        }

        watched.assign(1, pollfd{wake_.get(), POLLIN, 0});
        for (const Waiting& waiting : waiting_) watched.push_back(pollfd{waiting.connection.get(), POLLIN, 0});
        const int timeout = _timeout(now);
        if (::poll(watched.data(), watched.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno("The local server's request gate could not wait");
        }
        if (watched[0].revents) {
            std::uint64_t count = 0;
            (void)::read(wake_.get(), &count, sizeof count);
        }
        std::size_t index = 1;
        for (auto it = waiting_.begin(); it != waiting_.end(); ++index) {
            if (watched[index].revents == 0 || _read(*it)) {
                ++it;
                continue;
            }
            it = waiting_.erase(it);
        }
    }
    waiting_.clear();
    std::lock_guard lock(mutex_);
    arrivals_.clear();
    count_ = 0;
}

}  // namespace ky::webdesk
