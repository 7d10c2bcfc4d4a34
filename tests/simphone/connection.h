#pragma once
// One client connection of the simulated phone: its socket, the service it speaks now and its
// counters. The connection's own thread reads and writes; any thread may kill() it (an unplug,
// a drop fault, stop), which shuts the socket down so that a blocked read or write returns.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tests/simphone/faults.h"
#include "tests/simphone/fd.h"
#include "tests/simphone/scenario.h"

namespace ky::simphone {

class Phone;

class Connection {
public:
    Connection(Fd fd, Service service) : fd_(std::move(fd)), service_(service) {}

    int fd() const noexcept { return fd_.get(); }
    Service service() const noexcept { return service_; }
    Phone* phone() const noexcept { return phone_; }
    Transport transport() const noexcept { return transport_; }

    // Turns a mux connection into the data pipe of a phone's service (after Connect), or names
    // the phone and service of a direct network connection. Connection thread only, before the
    // connection is registered with the phone.
    void attach(Service service, Phone* phone, Transport transport);

    // Requests this connection has answered so far, and reply bytes sent, for the current service.
    uint64_t requests_answered() const noexcept { return requests_answered_; }
    void count_request() noexcept { ++requests_answered_; }
    uint64_t bytes_sent() const noexcept { return bytes_sent_; }

    bool killed() const noexcept { return killed_.load(); }
    // Shuts the socket down in both directions. Any thread; harmless twice.
    void kill() noexcept;

    // Sends the bytes, cut short and followed by kill() when a drop fault's byte budget ends
    // inside them. False when the connection is gone (dropped here, killed, or the peer left).
    bool send(const void* data, size_t size, bool more_follows = false);
    // Sends `length` bytes of a file from `offset` with sendfile, with the same budget.
    bool send_file(int file_fd, uint64_t offset, size_t length);

    // For writers that do not go through send() (TLS): how many of `wanted` bytes may go out
    // before a drop fault cuts the connection, the count of bytes they did send, and the cut.
    size_t allowed(size_t wanted);
    void count_sent(size_t count) noexcept { bytes_sent_ += count; }
    void drop_now();

private:
    Fd fd_;
    Service service_;
    Phone* phone_ = nullptr;
    Transport transport_ = Transport::usb;
    uint64_t requests_answered_ = 0;
    uint64_t bytes_sent_ = 0;
    std::atomic<bool> killed_{false};
};

}  // namespace ky::simphone
