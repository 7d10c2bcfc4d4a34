#pragma once
// One end of the duplex pipe between a device connection's session and its worker process: a
// stream socket pair carrying whole messages, each a 4-byte big-endian length and a CBOR value.
// Sends never raise SIGPIPE. Not thread-safe: the session's request lock serialises its use.

#include <optional>
#include <utility>

#include "core/unique_fd.h"
#include "device/plist_value.h"

namespace ky::device_link {

class MessagePipe {
public:
    // The largest message either side accepts.
    static constexpr std::size_t MAX_MESSAGE = 256u << 20;

    MessagePipe() = default;
    explicit MessagePipe(UniqueFd fd) : fd_(std::move(fd)) {}

    // A connected pair, both ends close-on-exec.
    static std::pair<MessagePipe, MessagePipe> create();

    // Throws ky::OsError on a failed send (EPIPE when the other end is gone).
    void send(const PlistValue& message);
    // Blocks for one whole message. Throws device_faults::EndOfInput when the other end closed
    // (before or inside a message), ky::OsError on a failed receive, CborError on a bad message.
    PlistValue receive();
    // Waits until a message (or the end) can be read; false when the time ran out. No limit when
    // `timeout_seconds` is nothing.
    bool wait_readable(std::optional<double> timeout_seconds);

    bool is_open() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    void close() { fd_.reset(); }

private:
    void read_exactly(std::uint8_t* data, std::size_t size, bool at_message_start);
    UniqueFd fd_;
};

}  // namespace ky::device_link
