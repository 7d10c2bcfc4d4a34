#pragma once
// The device back end as the packaged self-check reaches it: main does not link phone_bridge (a
// missing one must not stop main from loading), so it opens the library with dlopen and asks this
// one C entry point for the facade's operations.

#include <cstddef>

namespace ky::phone_bridge {

struct RuntimeEntries {
    // Whether the native back end serves.
    bool (*NATIVE)() = nullptr;
    // Lists the attached phones once and returns how many there are; throws what listing throws.
    std::size_t (*list_devices)() = nullptr;
    // The facade's connection operations; null when they are not there to be called.
    const void* create_using_usbmux = nullptr;
    const void* AfcService = nullptr;
};

// The library file's name without ".so", and the build folder that holds it.
inline constexpr const char* LIBRARY = "libphone_bridge";
inline constexpr const char* BUILD_FOLDER = "device";
inline constexpr const char* RUNTIME_ENTRIES = "ky_phone_bridge_runtime_entries";

}  // namespace ky::phone_bridge

extern "C" {
// Fills `entries` with phone_bridge's own operations.
void ky_phone_bridge_runtime_entries(ky::phone_bridge::RuntimeEntries* entries);
}

namespace ky::phone_bridge {
using RuntimeEntriesFunction = decltype(&ky_phone_bridge_runtime_entries);
}  // namespace ky::phone_bridge
