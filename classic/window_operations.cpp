// The window's operations that its buttons, keys and events are bound to. The window's actions
// (scan, library, transfer, outcomes, secondary actions) are built on top of this object; until
// each is in place its operation here leaves the window as it is, so every binding already has
// its target.

#include <exception>

#include "classic/app_window.h"
#include "core/log.h"
#include "platform/tk/timers.h"

namespace ky::classic {


}  // namespace ky::classic
