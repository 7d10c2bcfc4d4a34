/*
 * Gives callers one string to compare, where empty means no identity.
 */
#include "classic/device_identity.h"

namespace ky::classic {

std::string device_identity(const dcim_scan::DeviceInfo& info) {
    if (!info.UDID.empty()) return info.UDID;
    return info.UniqueDeviceID.value_or("");
}

}  // namespace ky::classic
