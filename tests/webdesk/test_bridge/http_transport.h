#pragma once
// The page's calls and events over HTTP, for tests only: kyweb --test-bridge adds these routes to
// the local server, so a browser without the window's message handler drives the real
// application. They sit behind the same Host check as every route and take the run's token,
// compared in constant time; a wrong token is a 404 before anything else is looked at.
//
//   POST /bridge/<token>/<method>   body: the JSON array of arguments; answers
//                                   {"ok": true, "value": ...} or {"ok": false, "error": "..."},
//                                   through Bridge::call
//   GET  /events/<token>            long poll: the event batches run since the last poll, as a
//                                   JSON array of batches, each as the pump built it ([] after
//                                   `poll_wait` without one)
//   POST /test/<token>/answers      presets of the headless window's dialogs
//   GET  /test/<token>/window       what the headless window recorded

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tests/webdesk/test_bridge/headless_window.h"
#include "webdesk/bridge.h"

namespace httplib {
class Server;
}

namespace ky::webdesk::testing {

// The routes, for ServerOptions::add_routes. The bridge and the window must outlive the server.
std::function<void(httplib::Server&)> test_routes(const Bridge& bridge, std::shared_ptr<HeadlessWindow> window,
                                                  std::string token,
                                                  std::chrono::milliseconds poll_wait = std::chrono::seconds(5));

}  // namespace ky::webdesk::testing
