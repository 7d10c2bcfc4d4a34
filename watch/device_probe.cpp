// The watch's default listing and probing, through phone_bridge and the scan's device readers.
#include <exception>

#include "device/phone_bridge.h"
#include "watch/device_watch.h"

namespace ky::device_watch {

std::vector<ListedDevice> _list_devices() {
    return phone_bridge::list_devices();
}

DeviceInfo _probe(const std::string& serial, const std::string& transport) {
    const auto lockdown = phone_bridge::create_using_usbmux(
        {.serial = serial, .identifier = serial, .connection_type = transport, .pair_timeout = 3.0});
    // Closed exactly once whatever happens; its own failure changes nothing about the details.
    const auto close_quietly = [&lockdown] {
        try {
            lockdown->close();
        } catch (const std::exception&) {
        }
    };
    DeviceInfo info;
    try {
        info = dcim_scan::get_device_info(*lockdown);
        const dcim_scan::StorageRecord storage = dcim_scan::_read_storage_from_lockdown(*lockdown);
        if (!storage.empty()) info.storage = storage;
    } catch (...) {
        close_quietly();
        throw;
    }
    close_quietly();
    return info;
}

}  // namespace ky::device_watch
