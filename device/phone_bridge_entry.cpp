/*
 * Fills a plain struct with the facade's operations for callers that load this library at run
 * time.
 */
#include "device/phone_bridge_entry.h"

#include "device/phone_bridge.h"

namespace {

std::size_t count_devices() {
    return ky::phone_bridge::list_devices().size();
}

}  // namespace

void ky_phone_bridge_runtime_entries(ky::phone_bridge::RuntimeEntries* entries) {
    entries->NATIVE = &ky::phone_bridge::NATIVE;
    entries->list_devices = &count_devices;
    // Stored as untyped addresses: a caller must cast back to the exact function type before
    // calling.
    entries->create_using_usbmux = reinterpret_cast<const void*>(&ky::phone_bridge::create_using_usbmux);
    entries->AfcService = reinterpret_cast<const void*>(&ky::phone_bridge::AfcService);
}
