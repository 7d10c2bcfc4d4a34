// Stand-ins for the new interface module, built only for tests. One source, one behaviour per
// build: STANDIN_RESULT (run returns that status), STANDIN_NOTHING (run gives no result) or
// STANDIN_THROWS (run fails). Each logs on "webdesk" what it was given, and names the resource
// folder's "webui" as its page folder.

#include <fmt/format.h>

#include "app/module_entries.h"
#include "core/error.h"
#include "core/log.h"
#include "core/resource_folder.h"

bool ky_webdesk_run(const ky::module_entries::WebdeskRunOptions* options, int* status) {
    ky::logger("webdesk")->info("Stand-in new interface ran (debug={} demo={} background={}).", options->debug,
                                options->demo, options->background);
#if defined(STANDIN_RESULT)
    *status = STANDIN_RESULT;
    return true;
#elif defined(STANDIN_NOTHING)
    (void)status;
    return false;
#elif defined(STANDIN_THROWS)
    (void)status;
    throw ky::Error("The stand-in web view host could not be loaded.");
#else
#error "choose a behaviour"
#endif
}

const char* ky_webdesk_webui() {
    static const std::string folder = (ky::resource_folder() / "webui").string();
    return folder.c_str();
}
