#pragma once
// Which identity of a scanned phone the window uses: for the transfer's checkpoint, for the saved
// copies a preview may show, and for previews from the phone.

#include <string>

#include "media/device_details.h"

namespace ky::classic {

// `UDID` when it is not empty, else `UniqueDeviceID`; "" when the phone gave neither.
std::string device_identity(const dcim_scan::DeviceInfo& info);

}  // namespace ky::classic
