// The saved-state check of the library against the destination's checkpoint. Not built yet: until
// it is, a finished scan or transfer marks nothing as saved.
#include "webdesk/web_desk.h"

namespace ky::webdesk {

void WebDesk::_refresh_saved(bool) {}

}  // namespace ky::webdesk
