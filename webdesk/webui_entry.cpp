// The webdesk module's page folder for the packaged self-check (app/module_entries.h).

#include "app/module_entries.h"
#include "webdesk/constants.h"

const char* ky_webdesk_webui() { return ky::webdesk::WEBUI().c_str(); }
