// The local server against clients that send their requests slowly: a request reaches a request
// thread only once it is whole, so trickling connections never keep the page's own requests
// waiting; past a few slow ones per client, or in a full gate, the longest waiting give way, each
// is closed by its deadline however often its bytes come, and each connection carries one request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/unique_fd.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"
#include "tests/webdesk/recording_app.h"
#include "webdesk/local_server.h"
#include "webdesk/request_head.h"

namespace ky::webdesk {
namespace {

namespace fs = std::filesystem;
using ky::testing::RecordingApp;
using ky::testing::TempDir;
using ky::testing::write_file;
using State = RequestHead::State;

struct HeadRow {
    std::string name;
    std::string received;
    State state;
    std::size_t length;  // when complete
    int status;          // when refused
};
void PrintTo(const HeadRow& row, std::ostream* out) { *out << row.name; }

const RequestLimits LIMITS{.max_head = 64, .max_body = 10};

const HeadRow HEAD_ROWS[] = {
    {"nothing yet", "", State::incomplete, 0, 0},
    {"half a request line", "GET /ui/ap", State::incomplete, 0, 0},
    {"headers without their blank line", "GET / HTTP/1.1\r\nHost: a\r\n", State::incomplete, 0, 0},
    {"whole request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", State::complete, 27, 0},
    {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", State::complete, 24, 0},
    {"a second request behind it", "GET / HTTP/1.1\r\n\r\nGET /x", State::complete, 18, 0},
    {"body still coming", "POST / HTTP/1.1\r\ncontent-length: 5\r\n\r\nab", State::incomplete, 0, 0},
    {"whole body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", State::complete, 43, 0},
    {"the same length twice", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na", State::complete,
     58, 0},
    {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", State::refused, 0, 400},
    {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", State::refused, 0, 400},
    {"a body too large", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", State::refused, 0, 413},
    {"a length past 64 bits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", State::refused,
     0, 413},
    {"a body without a length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", State::refused, 0, 411},
    {"headers that never end", "GET / HTTP/1.1\r\n" + std::string(60, 'x'), State::refused, 0, 431},
    {"headers too long", "GET / HTTP/1.1\r\nX: " + std::string(50, 'x') + "\r\n\r\n", State::refused, 0, 431},
};

class WebdeskRequestHead : public ::testing::TestWithParam<HeadRow> {};

TEST_P(WebdeskRequestHead, tells_a_whole_request) {
    const HeadRow& row = GetParam();
    const RequestHead head = check_request_head(row.received, LIMITS);
    EXPECT_EQ(head.state, row.state);
    EXPECT_EQ(head.length, row.state == State::complete ? row.length : 0);
    EXPECT_EQ(head.status, row.state == State::refused ? row.status : 0);
}

INSTANTIATE_TEST_SUITE_P(Heads, WebdeskRequestHead, ::testing::ValuesIn(HEAD_ROWS), ky::testing::CaseName());

// A page folder and one cached thumbnail, served over the recording application.
struct SlowSite {
    TempDir root;
    RecordingApp app{root / "images"};
    std::unique_ptr<LocalServer> server;

    explicit SlowSite(GateLimits limits = {}) {
        fs::create_directories(root / "webui");
        fs::create_directories(root / "images");
        write_file(root / "webui" / "index.html", "<html>__TOKEN__<script src=\"/ui/app.js\"></script></html>");
        write_file(root / "webui" / "app.js", "window.KY = {};");
        write_file(root / "images" / "7-360.jpg", "\xFF\xD8 small seven");
        server = make_server(app, {.webui = root / "webui", .gate = limits});
    }

    UniqueFd connect() const {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(server->port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }
};

// Everything the server sends on the connection until it closes it, or until `limit` passes.
std::string read_until_closed(int fd, std::chrono::seconds limit) {
    timeval wait{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string got;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return n == 0 ? got : got + "<no end>";
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

// Whether the server ends the connection within `limit`: with a last answer, or with a reset when
// it closes before it has read what the client sent.
bool ended_within(int fd, std::chrono::seconds limit) {
    timeval wait{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[512];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

// Clients that send their request one byte a second, the way a hostile or broken local program
// can, on a thread of their own until stopped.
class Tricklers {
  public:
    Tricklers(const SlowSite& site, int count) {
        for (int i = 0; i < count; ++i) connections_.push_back(site.connect());
        thread_ = std::jthread([this](std::stop_token stop) {
            const std::string request = "GET /ui/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            for (std::size_t sent = 0; sent < request.size() && !stop.stop_requested(); ++sent) {
                for (const UniqueFd& fd : connections_)
                    (void)::send(fd.get(), &request[sent], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                ++bytes_;
                // The slow client's pace is what is under test; a stop ends the pause at once.
                std::unique_lock lock(mutex_);
                pause_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
            }
        });
    }
    int bytes() const { return bytes_; }
    int connection(std::size_t index) const { return connections_.at(index).get(); }

  private:
    std::vector<UniqueFd> connections_;
    std::atomic<int> bytes_{0};
    std::mutex mutex_;
    std::condition_variable_any pause_;
    std::jthread thread_;
};

TEST(WebdeskLocalServerSlowClients, the_page_is_answered_while_sixteen_connections_trickle) {
    SlowSite site;
    const std::string host = "127.0.0.1:" + std::to_string(site.server->port());
    Tricklers tricklers(site, 16);
    ASSERT_TRUE(ky::testing::eventually([&] { return tricklers.bytes() >= 2; }));

    httplib::Client client("127.0.0.1", site.server->port());
    client.set_connection_timeout(2);
    client.set_read_timeout(2);
    client.set_write_timeout(2);
    for (const std::string& path : {"/?token=" + site.app.page_token(), std::string("/ui/app.js"),
                                     "/thumb/" + site.app.page_token() + "/" +
                                         std::to_string(RecordingApp::LIBRARY) + "/7"}) {
        const auto started = std::chrono::steady_clock::now();
        const auto answer = client.Get(path);
        ASSERT_TRUE(answer) << path << ": " << httplib::to_string(answer.error());
        EXPECT_EQ(answer->status, 200) << path;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << path;
    }
}

TEST(WebdeskLocalServerSlowClients, a_slow_client_keeps_four_places_and_each_only_until_its_deadline) {
    SlowSite site({.deadline = std::chrono::seconds(4), .grace = std::chrono::milliseconds(500), .per_address = 4});
    std::vector<UniqueFd> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(site.connect());
        ASSERT_EQ(::send(slow.back().get(), "G", 1, MSG_NOSIGNAL), 1);
    }
    // Once they count as slow, the twelve longest waiting give way, each told why; four wait for
    // the rest of their request.
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(read_until_closed(slow[i].get(), std::chrono::seconds(10)).starts_with("HTTP/1.1 408 "))
            << "connection " << i;
    EXPECT_TRUE(ky::testing::eventually([&] { return site.server->waiting_requests() == 4; }));
    // A whole request still goes straight through.
    const UniqueFd page = site.connect();
    const std::string request = "GET /ui/app.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(site.server->port()) +
                                "\r\n\r\n";
    ASSERT_EQ(::send(page.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const std::string answered = read_until_closed(page.get(), std::chrono::seconds(10));
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 OK")) << answered;
    EXPECT_TRUE(answered.ends_with("window.KY = {};")) << answered;
    // The deadline closes the rest, however little they send.
    for (int i = 12; i < 16; ++i)
        EXPECT_TRUE(read_until_closed(slow[i].get(), std::chrono::seconds(10)).starts_with("HTTP/1.1 408 "))
            << "connection " << i;
    EXPECT_TRUE(ky::testing::eventually([&] { return site.server->waiting_requests() == 0; }));
}

// The deadline runs from the connection's arrival to its whole request: a client whose bytes come
// more often than the deadline is long is closed by it all the same.
TEST(WebdeskLocalServerSlowClients, the_deadline_is_for_the_whole_request_however_often_bytes_come) {
    SlowSite site({.deadline = std::chrono::milliseconds(2500), .grace = std::chrono::seconds(60)});
    Tricklers trickler(site, 1);
    // A deadline that started again with each byte would let the request grow whole (in 44 s).
    EXPECT_TRUE(ended_within(trickler.connection(0), std::chrono::seconds(15)))
        << "open after " << trickler.bytes() << " bytes";
}

// When as many connections wait as the gate holds, a newcomer still gets in: the longest waiting
// gives way. (Whether it is told why depends on whether the gate had read its byte by then.)
TEST(WebdeskLocalServerSlowClients, a_full_gate_lets_a_newcomer_in_and_the_longest_waiting_go) {
    SlowSite site({.deadline = std::chrono::seconds(60), .grace = std::chrono::seconds(60), .total = 4});
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(site.connect());
        ASSERT_EQ(::send(waiting.back().get(), "G", 1, MSG_NOSIGNAL), 1);
    }
    ASSERT_TRUE(ky::testing::eventually([&] { return site.server->waiting_requests() == 4; }));

    const UniqueFd page = site.connect();
    const std::string request =
        "GET /ui/app.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(site.server->port()) + "\r\n\r\n";
    ASSERT_EQ(::send(page.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    const std::string answered = read_until_closed(page.get(), std::chrono::seconds(10));
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 OK")) << answered;
    EXPECT_TRUE(ended_within(waiting[0].get(), std::chrono::seconds(10)));
    EXPECT_TRUE(ky::testing::eventually([&] { return site.server->waiting_requests() == 3; }));
}

// A connection carries one request: its answer says so and the connection ends with it, even
// when a second request came behind the first.
TEST(WebdeskLocalServerSlowClients, a_connection_carries_one_request) {
    SlowSite site;
    const UniqueFd connection = site.connect();
    const std::string request =
        "GET /ui/app.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(site.server->port()) + "\r\n\r\n";
    const std::string two = request + request;
    // One write, so that the gate reads both before the first is served.
    ASSERT_EQ(::send(connection.get(), two.data(), two.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(two.size()));
    const std::string answered = read_until_closed(connection.get(), std::chrono::seconds(10));
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200 OK")) << answered;
    EXPECT_NE(answered.find("\r\nConnection: close\r\n"), std::string::npos) << answered;
    EXPECT_EQ(answered.find("HTTP/1.1 ", 1), std::string::npos) << answered;
    EXPECT_TRUE(answered.ends_with("window.KY = {};")) << answered;
}

TEST(WebdeskLocalServerSlowClients, a_request_that_would_never_be_served_is_answered_at_once) {
    SlowSite site;
    const UniqueFd fd = site.connect();
    const std::string request = "POST /ui/app.js HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n";
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(read_until_closed(fd.get(), std::chrono::seconds(10)).starts_with("HTTP/1.1 413 "));
}

}  // namespace
}  // namespace ky::webdesk
