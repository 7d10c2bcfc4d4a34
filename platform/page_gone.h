#pragma once
// The failure of a script run while the window's page is gone: its web process has ended (a
// crash, the system's memory limit) and no new page has loaded yet. What the script carried has
// not reached any page; whoever sent it may keep it for the next one.

#include "core/error.h"

namespace ky::platform {

class PageGone : public Error {
  public:
    using Error::Error;
};

}  // namespace ky::platform
