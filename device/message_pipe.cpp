/*
 * Carries whole CBOR messages over a stream socket, which by itself keeps no message boundaries.
 * Sending puts a length in front of the encoded body and loops until the kernel has taken both;
 * receiving reads the length, checks it and then reads exactly that many bytes. Nothing is
 * buffered between calls, so waiting can poll the descriptor directly. An exception in the middle
 * of a message leaves the stream between boundaries, and the next read would take body bytes for a
 * length.
 */
#include "device/message_pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "core/error.h"
#include "device/cbor.h"
#include "device/device_faults.h"

namespace ky::device_link {

std::pair<MessagePipe, MessagePipe> MessagePipe::create() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw OsError::from_errno("Could not create the device worker pipe");
    }
    return {MessagePipe(UniqueFd(fds[0])), MessagePipe(UniqueFd(fds[1]))};
}

void MessagePipe::send(const PlistValue& message) {
    const Bytes body = to_cbor(message);
    // Checked before a byte goes out, so a refused message leaves the stream at a boundary. The
    // limit also keeps the length within the header's 32 bits.
    if (body.size() > MAX_MESSAGE) throw Error("Device message exceeds size limit");
    const auto length = static_cast<std::uint32_t>(body.size());
    // Most significant byte first: a body of 258 bytes gives 0, 0, 1, 2.
    std::uint8_t head[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    // Header and body go out together without copying the body into one buffer.
    iovec parts[2] = {{head, sizeof head}, {const_cast<std::uint8_t*>(body.data()), body.size()}};
    std::size_t total = sizeof head + body.size();
    std::size_t sent = 0;
    while (sent < total) {
        msghdr header{};
        iovec rest[2];
        int count = 0;
        // The kernel may take only part of the data, so the remaining parts are worked out afresh
        // from the sent count. With a 10-byte body and 6 bytes sent, the header is skipped whole,
        // skip drops to 2, and one part is left: 8 bytes from body offset 2.
        std::size_t skip = sent;
        for (const iovec& part : parts) {
            if (skip >= part.iov_len) {
                skip -= part.iov_len;
                continue;
            }
            rest[count++] = {static_cast<std::uint8_t*>(part.iov_base) + skip, part.iov_len - skip};
            skip = 0;
        }
        header.msg_iov = rest;
        header.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(fd_.get(), &header, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno("Device worker pipe");
        }
        sent += static_cast<std::size_t>(n);
    }
}

void MessagePipe::read_exactly(std::uint8_t* data, std::size_t size, bool at_message_start) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd_.get(), data + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno("Device worker pipe");
        }
        if (n == 0) {
            // The other end closed. Nothing to say beyond that at a message boundary; inside a
            // message the stream was cut.
            throw device_faults::EndOfInput(at_message_start && got == 0 ? "" : "Device message was cut short");
        }
        got += static_cast<std::size_t>(n);
    }
}

PlistValue MessagePipe::receive() {
    std::uint8_t head[4];
    read_exactly(head, sizeof head, true);
    const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                 (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    // Tested before the allocation, since a corrupt header could otherwise demand almost 4 GiB.
    if (length > MAX_MESSAGE) throw CborError("Device message exceeds size limit");
    Bytes body(length);
    read_exactly(body.data(), body.size(), false);
    return from_cbor(body);
}

bool MessagePipe::wait_readable(std::optional<double> timeout_seconds) {
    using clock = std::chrono::steady_clock;
    // A fixed deadline keeps interrupted polls from restarting the wait. A negative timeout counts
    // as zero and still polls once.
    const auto deadline =
        timeout_seconds ? clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, *timeout_seconds)))
                        : clock::time_point::max();
    while (true) {
        int wait_ms = -1;
        if (timeout_seconds) {
            // Rounded up, because a remainder of 0.4 ms rounded down would poll with 0 and spin
            // until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            // One poll lasts at most 1,000 seconds, so a 1,500-second wait takes a second round
            // for the rest.
            wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
        }
        pollfd entry{.fd = fd_.get(), .events = POLLIN, .revents = 0};
        const int ready = ::poll(&entry, 1, wait_ms);
        if (ready > 0) return true;  // readable, hung up or failed: the receive tells which
        if (ready < 0 && errno != EINTR) throw OsError::from_errno("Device worker pipe");
        if (ready == 0 && timeout_seconds && clock::now() >= deadline) return false;
    }
}

}  // namespace ky::device_link
