/*
 * Carries reply bytes to the client while applying the phone's faults. Both send paths first ask
 * the phone for the byte budget, then let it pace the amount that fits, send that, and cut the
 * connection if the budget was too small.
 */
#include "tests/simphone/connection.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>

#include "tests/simphone/phone.h"

namespace ky::simphone {

void Connection::attach(Service service, Phone* phone, Transport transport) {
    service_ = service;
    phone_ = phone;
    transport_ = transport;
    requests_answered_ = 0;
    bytes_sent_ = 0;
}

void Connection::kill() noexcept {
    // The flag is set before the shutdown, so a thread woken by it already sees killed(). The
    // descriptor stays open, and its number cannot be reused under that thread.
    killed_.store(true);
    ::shutdown(fd_.get(), SHUT_RDWR);
}

size_t Connection::allowed(size_t wanted) {
    if (!phone_) return wanted;
    return phone_->bytes_allowed(*this, wanted);
}

void Connection::drop_now() {
    if (phone_) phone_->note_drop();
    kill();
}

bool Connection::send(const void* data, size_t size, bool more_follows) {
    if (killed()) return false;
    const size_t budget = allowed(size);
    // With a budget of 100 for 250 bytes, 100 go out, then the drop is noted and the caller gets
    // false.
    const size_t count = budget < size ? budget : size;
    if (phone_ && !phone_->pace(*this, count)) return false;
    if (!send_all(fd_.get(), data, count, more_follows ? MSG_MORE : 0)) return false;
    bytes_sent_ += count;
    if (count < size) {
        drop_now();
        return false;
    }
    return true;
}

bool Connection::send_file(int file_fd, uint64_t offset, size_t length) {
    if (killed()) return false;
    const size_t budget = allowed(length);
    size_t remaining = budget < length ? budget : length;
    if (phone_ && !phone_->pace(*this, remaining)) return false;
    auto position = static_cast<off_t>(offset);
    while (remaining > 0) {
        // sendfile advances position itself, so a retry resumes after the bytes already sent.
        const ssize_t sent = ::sendfile(fd_.get(), file_fd, &position, remaining);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;  // error, or the file shrank underneath us
        remaining -= static_cast<size_t>(sent);
        bytes_sent_ += static_cast<uint64_t>(sent);
    }
    if (budget < length) {
        drop_now();
        return false;
    }
    return true;
}

}  // namespace ky::simphone
