#pragma once
// The page's one way into the application: a page method's name and its arguments in, the
// answer out, as JSON. The window's script message handler and the tests' transport both call
// `call`. The bridge shapes a few arguments and answers and otherwise passes each call through.

#include <string>

#include <nlohmann/json.hpp>

#include "webdesk/page_calls.h"

namespace ky::webdesk {

class Bridge {
  public:
    using Value = nlohmann::ordered_json;

    // `app` must outlive the bridge.
    explicit Bridge(PageCalls& app) : _app(app) {}

    // Runs the page method `method` with the positional arguments `args` (a JSON array) and
    // returns its answer; a method that answers nothing gives null. Any thread, several at once;
    // the bridge takes no lock and keeps no state. Throws ky::Error for a name that is not a page
    // method, arguments that are not an array or do not fit the method, and `want_thumbs` ids that
    // are not a list; every failure of the called method passes unchanged. Refusals
    // ({ok: false, message}) are answers, not failures.
    Value call(const std::string& method, const Value& args) const;

  private:
    PageCalls& _app;
};

}  // namespace ky::webdesk
