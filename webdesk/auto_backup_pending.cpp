// Automatic backup is not built yet. The window already starts its timer thread and offers the
// tray's "Back up now"; until the automatic backup lands, both do nothing. Replace this file with
// the real timer and backup_now.
#include "webdesk/web_desk.h"

namespace ky::webdesk {

void WebDesk::_auto_timer() {}

void WebDesk::backup_now() {}

}  // namespace ky::webdesk
