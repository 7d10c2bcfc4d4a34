#pragma once
// cpp-httplib servers on 127.0.0.1 for the update client's tests: an HTTPS one with the test's own
// certificate, and a plain HTTP one. Each runs on a thread it owns and stops when it goes.

#include <httplib.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace ky::testing {

class TestWebServer {
public:
    // HTTPS with the certificate and key (PEM files).
    TestWebServer(const std::string& certificate, const std::string& private_key)
        : TestWebServer(std::make_unique<httplib::SSLServer>(certificate.c_str(), private_key.c_str()), "https") {}
    // Plain HTTP.
    TestWebServer() : TestWebServer(std::make_unique<httplib::Server>(), "http") {}
    TestWebServer(const TestWebServer&) = delete;
    TestWebServer& operator=(const TestWebServer&) = delete;
    ~TestWebServer() {
        // stop() acts only on a running server, so the loop must have begun first.
        while (!server_->is_running() && !done_) std::this_thread::yield();
        server_->stop();
        thread_.join();
    }

    // Routes are added before the first request.
    httplib::Server& routes() { return *server_; }
    int port() const { return port_; }
    // "<scheme>://<host>:<port><path>"; host "localhost" is what the certificate names.
    std::string url(const std::string& path, const std::string& host = "localhost") const {
        return scheme_ + "://" + host + ":" + std::to_string(port_) + path;
    }

private:
    TestWebServer(std::unique_ptr<httplib::Server> server, std::string scheme)
        : server_(std::move(server)), scheme_(std::move(scheme)) {
        if (!server_->is_valid()) throw std::runtime_error("the test server could not be set up");
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("the test server could not bind");
        // The socket is listening already: requests wait until the loop accepts them.
        thread_ = std::thread([this] {
            server_->listen_after_bind();
            done_ = true;
        });
    }

    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    int port_ = 0;
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

}  // namespace ky::testing
