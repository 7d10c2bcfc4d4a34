#pragma once
// The local web server of the new interface: the page (only with the per-run token in its query),
// the page's files under "/ui/" and the token-guarded image routes "/thumb/", "/large/" and
// "/saved/". It listens on 127.0.0.1 only, on a port the system picks, and answers only requests
// addressed to that origin, so that no other web page can read the token or the pictures.
// Nothing it logs holds a request's path, query or token.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "webdesk/request_gate.h"
#include "webdesk/served_app.h"

namespace httplib {
class Server;
}

namespace ky::webdesk {

struct ServerOptions {
    // The page folder (empty: WEBUI); index.html is read from it once, the "/ui/" files on every
    // request.
    std::filesystem::path webui = {};
    // Registers further routes before the server listens (the tests' page-call transport).
    // The program adds none. They pass the same origin check as every other route.
    std::function<void(httplib::Server&)> add_routes = {};
    // How long and how many connections may wait for their whole request (request_gate.h).
    GateLimits gate = {};
};

class GatedServer;

class LocalServer {
  public:
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;
    // Stops the server.
    ~LocalServer();

    // The port it listens on.
    int port() const { return _port; }
    // "http://127.0.0.1:<port>/?token=<token>": the address the window loads.
    std::string page_address() const;
    // Stops listening, closes the connections still sending their request, lets the requests
    // under way finish and joins the server's threads. Any thread but the server's own; a second
    // call does nothing.
    void stop();
    // How many connections are still sending their request.
    std::size_t waiting_requests() const;

  private:
    friend std::unique_ptr<LocalServer> make_server(ServedApp& app, ServerOptions options);
    LocalServer(ServedApp& app, std::unique_ptr<GatedServer> server, int port);

    ServedApp& _app;
    std::unique_ptr<GatedServer> _server;
    int _port;
    std::jthread _listener;
};

// Reads and prepares the page, sets up the routes and starts listening on the thread
// "local-server". `app` must outlive the server. Throws ky::Error (or ky::OsError) when
// index.html is missing, unreadable or not UTF-8, before any socket exists, and when no port
// can be had.
std::unique_ptr<LocalServer> make_server(ServedApp& app, ServerOptions options = {});

}  // namespace ky::webdesk
