/*
 * Plays the phone libraries in memory: the functions in the table answer with the statuses and
 * data set on the current fake and record arguments and releases. table() makes its object current
 * and returns functions without captures, which find it through that one pointer. The object must
 * therefore outlive the use of its table, and a later table() call on another object redirects
 * functions already handed out. Lists and strings are allocated here and come back through the
 * matching free functions, whose counters let tests check that the caller released them.
 */
#include "tests/device/fake_native_library.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstring>

namespace ky::device_link::testing {

FakeNativeLibrary* FakeNativeLibrary::current = nullptr;

namespace {

// Valid only once table() has run; until then current is null.
FakeNativeLibrary& lib() { return *FakeNativeLibrary::current; }

char* copy(const std::string& text) {
    // Allocated with malloc because the free functions below release strings with std::free. The
    // extra byte is for the terminator: "abc" takes four.
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = 0;
    return out;
}

// Serves directory listings and file information alike, as both hand out an array of C strings. A
// forced status goes before the lookup, and on failure out is left untouched.
int list(void*, const char* path, char*** out) {
    if (lib().list_call_status) return lib().list_call_status;
    const auto hit = lib().lists.find(path);
    if (hit == lib().lists.end()) return 8;  // OBJECT_NOT_FOUND
    // The one zeroed slot beyond the strings is the null at which afc_dictionary_free stops. An
    // empty list is thus an array holding just that null.
    auto** strings = static_cast<char**>(std::calloc(hit->second.size() + 1, sizeof(char*)));
    for (std::size_t i = 0; i < hit->second.size(); ++i) strings[i] = copy(hit->second[i]);
    *out = strings;
    return 0;
}

}  // namespace

NativeFunctions FakeNativeLibrary::table() {
    current = this;
    NativeFunctions f;
    f.idevice_get_device_list_extended = [](_Info*** out, int* count) {
        // The delay comes before the status check, so a listing can be slow and still fail.
        if (lib().listing_delay_seconds > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(lib().listing_delay_seconds));
        }
        if (lib().list_status) return lib().list_status;
        const auto& devices = lib().devices;
        auto** entries = static_cast<_Info**>(std::calloc(devices.size() + 1, sizeof(_Info*)));
        for (std::size_t i = 0; i < devices.size(); ++i) {
            // The entry comes from new, its udid and the array from malloc and calloc; the free
            // function below releases each in the matching way.
            entries[i] = new _Info{copy(devices[i].first), devices[i].second, nullptr};
        }
        *out = entries;
        *count = lib().list_count_override == -2 ? static_cast<int>(devices.size()) : lib().list_count_override;
        return 0;
    };
    f.idevice_device_list_extended_free = [](_Info** entries) {
        // Runs to the closing null and not to a count, so all entries are released even when
        // list_count_override reported another number.
        for (_Info** entry = entries; *entry; ++entry) {
            std::free((*entry)->udid);
            delete *entry;
        }
        std::free(entries);
        ++lib().list_frees;
        return 0;
    };
    f.usbmuxd_get_device = [](const char*, _UsbmuxDevice*, int) { return lib().lookup_status; };
    f.idevice_new_with_options = [](void** device, const char* udid, int options) {
        // Writing null as "(null)" lets a test tell an omitted udid from an empty one. Arguments
        // are recorded before the status check, so they can be examined after a failed call too.
        lib().last_udid = udid ? udid : "(null)";
        lib().last_options = options;
        if (lib().new_status) return lib().new_status;
        *device = reinterpret_cast<void*>(0xD1);
        return 0;
    };
    f.idevice_free = [](void*) {
        // Device, lockdown and AFC releases go into one list, so a test can check their order as
        // well as their number.
        lib().freed.push_back("device");
        return 0;
    };
    f.lockdownd_client_new_with_handshake = [](void*, void** client, const char* label) {
        // A wrong label fails the handshake, so it shows up as a failed connection.
        if (std::strcmp(label, "Kestrelyn") != 0) return -1;
        if (lib().handshake_status) return lib().handshake_status;
        *client = reinterpret_cast<void*>(0x10C);
        return 0;
    };
    f.lockdownd_client_free = [](void*) {
        lib().freed.push_back("lockdown");
        return 0;
    };
    f.lockdownd_get_value = [](void*, const char* domain, const char* key, void** plist) {
        lib().last_domain = domain ? domain : "(null)";
        lib().last_key = key ? key : "(null)";
        if (lib().get_value_status) return lib().get_value_status;
        *plist = reinterpret_cast<void*>(0x9);
        return 0;
    };
    f.lockdownd_start_service = [](void*, const char* name, void** service) {
        if (std::strcmp(name, "com.apple.afc") != 0) return -27;
        if (lib().start_service_status) return lib().start_service_status;
        *service = reinterpret_cast<void*>(0x5E);
        return 0;
    };
    f.lockdownd_service_descriptor_free = [](void*) {
        ++lib().descriptor_frees;
        return 0;
    };
    f.afc_client_new = [](void*, void*, void** client) {
        if (lib().afc_new_status) return lib().afc_new_status;
        *client = reinterpret_cast<void*>(0xAFC);
        return 0;
    };
    f.afc_client_free = [](void*) {
        lib().freed.push_back("afc");
        return 0;
    };
    f.afc_read_directory = &list;
    f.afc_get_file_info = &list;
    f.afc_dictionary_free = [](char** strings) {
        for (char** s = strings; *s; ++s) std::free(*s);
        std::free(strings);
        ++lib().dictionary_frees;
        return 0;
    };
    f.afc_file_open = [](void*, const char*, int mode, std::uint64_t* handle) {
        lib().last_mode = mode;
        if (lib().open_status) return lib().open_status;
        // The library has one position, not one per handle, and every successful open sets it back
        // to the start.
        lib().position = 0;
        *handle = 7;
        return 0;
    };
    f.afc_file_read = [](void*, std::uint64_t handle, char* data, std::uint32_t length, std::uint32_t* read) {
        while (lib().block_reads) ::pause();
        if (lib().read_status) return lib().read_status;
        if (handle != 7) return 7;
        const std::string& file = lib().file;
        const std::uint64_t left = file.size() - lib().position;
        // With the default ten bytes, requests for 4 take 4, 4, 2 and then 0, which marks the end
        // of the file. The minimum is taken in 64 bits before narrowing, so a large remainder
        // cannot wrap.
        const std::uint32_t take = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, length));
        std::memcpy(data, file.data() + lib().position, take);
        // Moves by the bytes really copied. With read_overreport set, the reported count therefore
        // disagrees with the position that afc_file_tell gives.
        lib().position += take;
        *read = take + lib().read_overreport;
        return 0;
    };
    f.afc_file_close = [](void*, std::uint64_t) { return lib().close_status; };
    f.afc_file_tell = [](void*, std::uint64_t, std::uint64_t* position) {
        *position = lib().position;
        return lib().tell_status;
    };
    f.plist_to_xml_without_status = [](void*, char** xml, std::uint32_t* length) {
        // This function has no status to return, so a failed conversion shows only in the
        // untouched outputs; the caller must have set them beforehand.
        if (lib().conversion_gives_nothing) return;
        *xml = copy(lib().xml);
        *length = static_cast<std::uint32_t>(lib().xml.size());
    };
    f.plist_free = [](void*) { ++lib().plist_frees; };
    f.plist_mem_free = [](void* memory) {
        std::free(memory);
        ++lib().xml_frees;
    };
    return f;
}

}  // namespace ky::device_link::testing
