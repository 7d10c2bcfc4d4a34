#include "webdesk/gated_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "webdesk/socket_address.h"

namespace ky::webdesk {
namespace {

// Each wait of a request thread on its connection: the request is already whole, so only the
// answer's writes to a client that reads slowly can take this long.
constexpr int WAIT_MS = 5000;

// Runs every job at once on the thread that queues it: httplib's accept loop hands each
// connection straight to the gate, which never blocks.
class AtOnce : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

bool wait_for(int fd, short events) {
    pollfd watched{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&watched, 1, WAIT_MS);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

// A connection whose first bytes the gate has already read: httplib reads those first, then the
// socket.
class ReceivedStream final : public httplib::Stream {
  public:
    ReceivedStream(int fd, std::string received) : fd_(fd), received_(std::move(received)) {}

    bool is_readable() const override { return offset_ < received_.size() || wait_for(fd_, POLLIN); }
    bool is_writable() const override { return wait_for(fd_, POLLOUT); }

    ssize_t read(char* ptr, size_t size) override {
        if (offset_ < received_.size()) {
            const std::size_t taken = std::min(size, received_.size() - offset_);
            std::memcpy(ptr, received_.data() + offset_, taken);
            offset_ += taken;
            return static_cast<ssize_t>(taken);
        }
        if (!wait_for(fd_, POLLIN)) return -1;
        for (;;) {
            const ssize_t got = ::recv(fd_, ptr, size, 0);
            if (got < 0 && errno == EINTR) continue;
            return got;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!wait_for(fd_, POLLOUT)) return -1;
        for (;;) {
            const ssize_t sent = ::send(fd_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            return sent;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        const SocketAddress address = peer_address(fd_);
        ip = address.ip;
        port = address.port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        const SocketAddress address = local_address(fd_);
        ip = address.ip;
        port = address.port;
    }
    socket_t socket() const override { return fd_; }

  private:
    int fd_;
    std::string received_;
    std::size_t offset_ = 0;
};

}  // namespace

GatedServer::GatedServer(std::size_t threads, GateLimits limits) : threads_(threads) {
    new_task_queue = [] { return new AtOnce; };
    gate_ = std::make_unique<RequestGate>(limits, [this](UniqueFd connection, std::string received) {
        auto held = std::make_shared<UniqueFd>(std::move(connection));
        threads_.enqueue([this, held, received = std::move(received)]() mutable {
            _serve(std::move(*held), std::move(received));
        });
    });
}

GatedServer::~GatedServer() { stop_serving(); }

void GatedServer::stop_serving() {
    gate_->stop();
    threads_.shutdown();
}

bool GatedServer::process_and_close_socket(int sock) {
    gate_->admit(UniqueFd(sock));
    return true;
}

void GatedServer::_serve(UniqueFd connection, std::string received) {
    ReceivedStream stream(connection.get(), std::move(received));
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
    // The answer is all sent; the client reads it to the end and then sees the connection end.
    ::shutdown(connection.get(), SHUT_WR);
}

}  // namespace ky::webdesk
