// The loadable module webdesk: main opens it to run the new interface, and the packaged
// self-check for the page folder.

#include "app/module_entries.h"
#include "webdesk/constants.h"
#include "webdesk/start_up.h"

namespace {

// The module's logger exists from the moment the module is loaded.
const auto webdesk_logger = ky::webdesk::log();

}  // namespace

bool ky_webdesk_run(const ky::module_entries::WebdeskRunOptions* options, int* status) {
    *status = ky::webdesk::run(options->debug, options->demo, options->background);
    return true;
}

const char* ky_webdesk_webui() { return ky::webdesk::WEBUI().c_str(); }
