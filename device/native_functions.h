#pragma once
// The libimobiledevice and libplist functions the worker calls, as one table of typed function
// pointers. The worker fills it from the loaded libraries (NativeLibraries); tests fill it with
// their own functions to play a phone without a library.
// Handles are opaque pointers; every libimobiledevice result is its status code (0 for success).

#include <cstdint>
#include <memory>
#include <string>

namespace ky::device_link {

// libimobiledevice's device-list entry, laid out as the library lays it out.
struct _Info {
    char* udid;
    int conn_type;  // 1: through usbmux (USB); anything else is a network connection
    void* conn_data;
};

// libusbmuxd's device record (usbmuxd_device_info_t), laid out as the library lays it out.
struct _UsbmuxDevice {
    std::uint32_t handle;
    std::uint32_t product_id;
    char udid[44];
    int conn_type;
    char conn_data[200];
};

struct NativeFunctions {
    int (*idevice_get_device_list_extended)(_Info*** devices, int* count) = nullptr;
    int (*idevice_device_list_extended_free)(_Info** devices) = nullptr;
    int (*idevice_new_with_options)(void** device, const char* udid, int options) = nullptr;
    // libusbmuxd's lookup of one phone, which libimobiledevice loads: 1 found, 0 not listed, below
    // 0 when usbmuxd could not be asked. Optional: without it a phone is only looked up by
    // idevice_new_with_options, which answers "no device" in all three cases but the first.
    int (*usbmuxd_get_device)(const char* udid, _UsbmuxDevice* device, int options) = nullptr;
    int (*idevice_free)(void* device) = nullptr;
    int (*lockdownd_client_new_with_handshake)(void* device, void** client, const char* label) = nullptr;
    int (*lockdownd_client_free)(void* client) = nullptr;
    int (*lockdownd_get_value)(void* client, const char* domain, const char* key, void** value) = nullptr;
    int (*lockdownd_start_service)(void* client, const char* identifier, void** service) = nullptr;
    int (*lockdownd_service_descriptor_free)(void* service) = nullptr;
    int (*afc_client_new)(void* device, void* service, void** client) = nullptr;
    int (*afc_client_free)(void* client) = nullptr;
    int (*afc_read_directory)(void* client, const char* path, char*** list) = nullptr;
    int (*afc_get_file_info)(void* client, const char* path, char*** list) = nullptr;
    int (*afc_dictionary_free)(char** list) = nullptr;
    int (*afc_file_open)(void* client, const char* path, int mode, std::uint64_t* handle) = nullptr;
    int (*afc_file_read)(void* client, std::uint64_t handle, char* data, std::uint32_t length,
                         std::uint32_t* bytes_read) = nullptr;
    int (*afc_file_close)(void* client, std::uint64_t handle) = nullptr;
    // Asked after every read that returned bytes: libimobiledevice 1.3.0 reports success with a
    // full count and garbage when the connection drops inside the data, and the next request on a
    // dropped connection fails. Optional for injected tables.
    int (*afc_file_tell)(void* client, std::uint64_t handle, std::uint64_t* position) = nullptr;

    // libplist 2.3 and later return a status from the XML conversion; 2.2 returns nothing and
    // leaves the text null when it fails. Exactly one of the two is set.
    int (*plist_to_xml)(void* plist, char** xml, std::uint32_t* length) = nullptr;
    void (*plist_to_xml_without_status)(void* plist, char** xml, std::uint32_t* length) = nullptr;
    void (*plist_free)(void* plist) = nullptr;
    // plist_mem_free where the library has it (2.3), else plist_to_xml_free (2.2).
    void (*plist_mem_free)(void* memory) = nullptr;

    // Not a library function: whether the device service's socket is absent while usbmuxd is
    // installed, which on Linux means no phone is connected. The loader sets the real probe;
    // without one a failed listing is always a stopped service.
    bool (*usbmux_socket_absent)() = nullptr;
};

// The two libraries, loaded for the life of the object, and the table bound from them.
class NativeLibraries {
public:
    // Loads libplist-2.0.so.3 and libimobiledevice-1.0.so.6, first from the folder
    // native/libimobiledevice beside device_link's own library, else by soname, and binds the
    // table. Throws ky::Error naming the library or function that is missing.
    NativeLibraries();
    ~NativeLibraries();
    NativeLibraries(const NativeLibraries&) = delete;
    NativeLibraries& operator=(const NativeLibraries&) = delete;

    const NativeFunctions& functions() const { return functions_; }

    // Where the bundled libraries would be: <folder of device_link>/native/libimobiledevice.
    static std::string library_folder();

private:
    void* imobiledevice_ = nullptr;
    void* plist_ = nullptr;
    NativeFunctions functions_;
};

}  // namespace ky::device_link
