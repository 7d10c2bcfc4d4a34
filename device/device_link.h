#pragma once
// device_link: the native device back end. Every libimobiledevice call runs in a device worker
// process of its own connection (one more for listing), so a hanging or crashing library call
// costs one process, never the program.

#include <memory>

#include "device/bridge_types.h"

namespace ky::device_link {

// The back end that phone_bridge hands out when KESTRELYN_PHONE_BRIDGE selects libimobiledevice.
std::shared_ptr<phone_bridge::Backend> make_native_backend();

}  // namespace ky::device_link
