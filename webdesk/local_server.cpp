#include "webdesk/local_server.h"

#include <openssl/crypto.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <httplib.h>

#include "core/error.h"
#include "core/log.h"
#include "core/thread.h"
#include "webdesk/asset_file.h"
#include "webdesk/constants.h"
#include "webdesk/file_bytes.h"
#include "webdesk/gated_server.h"
#include "webdesk/page_file.h"
#include "webdesk/token_check.h"

namespace ky::webdesk {
namespace {

using httplib::Request;
using httplib::Response;

// Enough threads for the web view's parallel image loads; each serves one whole request at a time.
constexpr std::size_t REQUEST_THREADS = 8;
// How long the image answers may be kept by the web view, in seconds. Safe because an address
// names its library generation: a later library's picture never has this address.
constexpr const char* IMAGE_CACHE = "private, max-age=86400";

void not_found(Response& res) {
    res.status = 404;
    res.body.clear();
}

// 500 with nothing of what the route had set, and no text of the failure.
void failed(Response& res) {
    res.status = 500;
    res.body.clear();
    res.headers.clear();
}

// A number as the address writes it (an item id: an optional "-" and digits; a library
// generation: digits), within 64 bits.
template <typename Number>
std::optional<Number> number_in(std::string_view text) {
    Number value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// What an image address names: the library generation and the item id in it.
struct Picture {
    std::uint64_t library;
    std::int64_t item;
};

// Answers the file at `path` as a JPEG that the web view may keep, or 404 when there is none.
void answer_image(const std::optional<std::filesystem::path>& path, Response& res) {
    if (!path || path->empty()) return not_found(res);
    std::optional<std::string> bytes = read_regular_file(*path);
    if (!bytes) return not_found(res);
    res.set_header("Cache-Control", IMAGE_CACHE);
    res.set_content(std::move(*bytes), "image/jpeg");
}

// Runs one route; a failure is logged by the route's name (never its path, which may hold the
// token) and answered 500 with no text.
httplib::Server::Handler guarded(const char* route, std::function<void(const Request&, Response&)> handle) {
    return [route, handle = std::move(handle)](const Request& req, Response& res) {
        try {
            handle(req, res);
        } catch (const std::exception&) {
            log_exception(*log(), spdlog::level::err, std::string("The local server could not answer ") + route,
                          std::current_exception());
            failed(res);
        }
    };
}

// The routes' shared state, fixed once the server is made.
struct Routes {
    ServedApp& app;
    std::string page;
    std::filesystem::path webui;  // canonical

    void home(const Request& req, Response& res) const {
        const std::string token = app.page_token();
        if (req.get_param_value_count("token") != 1 || !same_token(req.get_param_value("token"), token))
            return not_found(res);
        res.set_header("Cache-Control", "no-store");
        res.set_content(with_token(page, token), "text/html; charset=utf-8");
    }

    void asset(const Request& req, Response& res) const {
        const std::optional<std::filesystem::path> file = asset_file(webui, req.matches[1].str());
        if (!file) return not_found(res);
        std::optional<std::string> bytes = read_regular_file(*file);
        if (!bytes) return not_found(res);
        res.set_content(std::move(*bytes), asset_content_type(*file));
    }

    // The picture of an image address whose token is the run's, or nothing (then 404 is set).
    std::optional<Picture> allowed_picture(const Request& req, Response& res) const {
        std::optional<Picture> picture;
        if (same_token(req.matches[1].str(), app.page_token())) {
            const auto library = number_in<std::uint64_t>(req.matches[2].str());
            const auto item = number_in<std::int64_t>(req.matches[3].str());
            if (library && item) picture = Picture{*library, *item};
        }
        if (!picture) not_found(res);
        return picture;
    }

    void thumb(const Request& req, Response& res, ThumbSize size) const {
        if (const auto picture = allowed_picture(req, res))
            answer_image(app.cached_thumb(picture->library, picture->item, size), res);
    }

    void saved(const Request& req, Response& res) const {
        if (const auto picture = allowed_picture(req, res))
            answer_image(app.saved_preview(picture->library, picture->item), res);
    }
};

void add_page_routes(httplib::Server& server, std::shared_ptr<const Routes> routes) {
    server.Get("/", guarded("home", [routes](const Request& q, Response& r) { routes->home(q, r); }));
    server.Get("/ui/(.+)", guarded("asset", [routes](const Request& q, Response& r) { routes->asset(q, r); }));
    // /<route>/<token>/<library generation>/<item id>
    server.Get(
        "/thumb/([^/]*)/([0-9]+)/(-?[0-9]+)",
        guarded("thumb", [routes](const Request& q, Response& r) { routes->thumb(q, r, ThumbSize::SMALL); }));
    server.Get(
        "/large/([^/]*)/([0-9]+)/(-?[0-9]+)",
        guarded("large", [routes](const Request& q, Response& r) { routes->thumb(q, r, ThumbSize::LARGE); }));
    server.Get("/saved/([^/]*)/([0-9]+)/(-?[0-9]+)",
               guarded("saved", [routes](const Request& q, Response& r) { routes->saved(q, r); }));
}

// Only requests addressed to this server by its loopback name reach a route: a page elsewhere
// that points its own name at 127.0.0.1 sends its own name as Host and gets 404.
void refuse_other_hosts(httplib::Server& server, int port) {
    const std::string by_address = "127.0.0.1:" + std::to_string(port);
    const std::string by_name = "localhost:" + std::to_string(port);
    server.set_pre_routing_handler([by_address, by_name](const Request& req, Response& res) {
        const std::string host = req.get_header_value("Host");
        if (req.get_header_value_count("Host") == 1 && (host == by_address || host == by_name))
            return httplib::Server::HandlerResponse::Unhandled;
        not_found(res);
        return httplib::Server::HandlerResponse::Handled;
    });
}

}  // namespace

// The length of a token is no secret: every token has the same one.
bool same_token(std::string_view given, const std::string& token) {
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

LocalServer::LocalServer(ServedApp& app, std::unique_ptr<GatedServer> server, int port)
    : _app(app), _server(std::move(server)), _port(port) {}

LocalServer::~LocalServer() { stop(); }

std::string LocalServer::page_address() const {
    return "http://127.0.0.1:" + std::to_string(_port) + "/?token=" + _app.page_token();
}

void LocalServer::stop() {
    if (!_listener.joinable()) return;
    _server->stop();
    _listener.join();
    _server->stop_serving();
}

std::size_t LocalServer::waiting_requests() const { return _server->gate().waiting(); }

std::unique_ptr<LocalServer> make_server(ServedApp& app, ServerOptions options) {
    const std::filesystem::path webui = options.webui.empty() ? WEBUI() : options.webui;
    auto routes = std::make_shared<const Routes>(
        Routes{app, read_page(webui, app.demo_mode()), std::filesystem::canonical(webui)});

    auto server = std::make_unique<GatedServer>(REQUEST_THREADS, options.gate);
    server->set_exception_handler([](const Request&, Response& res, std::exception_ptr error) {
        log_exception(*log(), spdlog::level::err, "The local server could not answer a request", error);
        failed(res);
    });
    add_page_routes(*server, routes);
    if (options.add_routes) options.add_routes(*server);

    const int port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw OsError::from_errno("The local web server cannot listen on 127.0.0.1");
    refuse_other_hosts(*server, port);

    std::unique_ptr<LocalServer> local(new LocalServer(app, std::move(server), port));
    httplib::Server& listening = *local->_server;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    local->_listener = start_joinable_thread("local-server", [&listening, ended] {
        listening.listen_after_bind();
        ended->store(true);
    });
    // stop() only reaches a server that has entered its loop; wait for that, so that a stop
    // right after the start is not lost.
    while (!listening.is_running() && !ended->load()) std::this_thread::yield();
    return local;
}

}  // namespace ky::webdesk
