/*
 * Builds a function that, given a server, registers routes turning HTTP requests into calls on the
 * bridge and the headless window. Each handler checks the token from the path first, then does its
 * work. Bridge calls and dialog presets report a thrown error as an ordinary JSON reply with "ok"
 * false, so the HTTP status does not tell success from failure.
 */
#include "tests/webdesk/test_bridge/http_transport.h"

#include <exception>

#include <httplib.h>

#include "webdesk/token_check.h"

namespace ky::webdesk::testing {
namespace {

using httplib::Request;
using httplib::Response;
using Value = nlohmann::ordered_json;

constexpr const char* JSON_TYPE = "application/json";

void answer(Response& res, const Value& value) {
    res.set_header("Cache-Control", "no-store");
    // Invalid UTF-8 is replaced instead of making dump throw; this matters because the bridge
    // route calls here after its try block has ended.
    res.set_content(value.dump(-1, ' ', false, Value::error_handler_t::replace), JSON_TYPE);
}

// The text of a failure, for the page's rejected promise.
std::string failure_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "The call failed.";
    }
}

}  // namespace

std::function<void(httplib::Server&)> test_routes(const Bridge& bridge, std::shared_ptr<HeadlessWindow> window,
                                                  std::string token, std::chrono::milliseconds poll_wait) {
    // The bridge is held by reference but the window is shared, so the handlers keep the window
    // alive themselves.
    return [&bridge, window = std::move(window), token = std::move(token), poll_wait](httplib::Server& server) {
        server.Post("/bridge/([^/]*)/([A-Za-z_]+)", [&bridge, token](const Request& req, Response& res) {
            if (!same_token(req.matches[1].str(), token)) return void(res.status = 404);
            Value reply;
            try {
                // An empty body counts as a call without arguments.
                const Value args = Value::parse(req.body.empty() ? "[]" : req.body);
                reply = Value{{"ok", true}, {"value", bridge.call(req.matches[2].str(), args)}};
            } catch (...) {
                reply = Value{{"ok", false}, {"error", failure_text(std::current_exception())}};
            }
            answer(res, reply);
        });
        server.Get("/events/([^/]*)", [window, token, poll_wait](const Request& req, Response& res) {
            if (!same_token(req.matches[1].str(), token)) return void(res.status = 404);
            res.set_header("Cache-Control", "no-store");
            // The batches arrive as finished JSON text, so they skip answer() and set the no-store
            // header here.
            res.set_content(window->take_batches(poll_wait), JSON_TYPE);
        });
        server.Post("/test/([^/]*)/answers", [window, token](const Request& req, Response& res) {
            if (!same_token(req.matches[1].str(), token)) return void(res.status = 404);
            try {
                // An empty body gets no default here: parsing throws and the reply has "ok" false.
                window->set_answers(Value::parse(req.body));
                answer(res, Value{{"ok", true}});
            } catch (...) {
                answer(res, Value{{"ok", false}, {"error", failure_text(std::current_exception())}});
            }
        });
        server.Get("/test/([^/]*)/window", [window, token](const Request& req, Response& res) {
            if (!same_token(req.matches[1].str(), token)) return void(res.status = 404);
            answer(res, window->record());
        });
    };
}

}  // namespace ky::webdesk::testing
