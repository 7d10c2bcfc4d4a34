/*
 * Opens libplist and libimobiledevice at run time and resolves the functions the device code calls
 * into one table of typed pointers. The constructor works out the bundled folder, opens both
 * libraries and then looks up each symbol, so a missing library or required function shows at once
 * as ky::Error and not in the middle of a request. The pointers lead into the loaded libraries, so
 * the table must not be used after the NativeLibraries object that filled it is gone.
 */
#include "device/native_functions.h"

#include <dlfcn.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <cstddef>
#include <filesystem>
#include <type_traits>

#include "core/error.h"
#include "device/usbmux_presence.h"

namespace ky::device_link {
namespace {

// Our layout of the list entry must be the library's.
static_assert(sizeof(_Info) == sizeof(idevice_info));
// Equal size alone would not notice two fields that changed places, so the fields read through our
// struct are also checked by offset.
static_assert(offsetof(_Info, udid) == offsetof(idevice_info, udid));
static_assert(offsetof(_Info, conn_type) == offsetof(idevice_info, conn_type));
// The table declares status codes and the file mode as int where the library uses enums. Calls
// through those pointers only work while both have the same size.
static_assert(sizeof(int) == sizeof(idevice_error_t) && sizeof(int) == sizeof(afc_error_t) &&
              sizeof(int) == sizeof(lockdownd_error_t) && sizeof(int) == sizeof(afc_file_mode_t));

// A bundled copy that exists but does not load is an error: there is no fallback to the system's
// copy, which could hide a broken package. Only an empty folder or an absent file leads to the
// search by soname. RTLD_NOW makes unresolved symbols fail here and not at a later call.
void* open_library(const std::string& folder, const char* soname) {
    std::error_code ignored;
    const std::filesystem::path bundled = std::filesystem::path(folder) / soname;
    if (!folder.empty() && std::filesystem::exists(bundled, ignored)) {
        if (void* handle = ::dlopen(bundled.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
        throw Error(std::string("Could not load ") + bundled.string() + ": " + ::dlerror());
    }
    if (void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) return handle;
    throw Error(std::string("Could not load ") + soname + ": " + ::dlerror());
}

// Returns null for an absent name only when `required` is false; the caller then has to test the
// result.
void* find(void* library, const char* name, bool required = true) {
    ::dlerror();
    void* symbol = ::dlsym(library, name);
    if (!symbol && required) throw Error(std::string("The device library has no function ") + name);
    return symbol;
}

// Binds `name` into `slot`, whose type is the table's declaration of that function.
template <typename Slot>
void bind(Slot& slot, void* library, const char* name) {
    // The cast checks nothing: a slot whose declared signature differs from the library's function
    // compiles and binds, and goes wrong only when called.
    slot = reinterpret_cast<Slot>(find(library, name));
}

}  // namespace

// Asks the dynamic linker which file holds this very function, then resolves symlinks so that the
// folder beside the real file is used. A library at /opt/app/device/libx.so gives
// /opt/app/device/native/libimobiledevice. Any failure gives an empty string, which sends
// open_library to the soname search.
std::string NativeLibraries::library_folder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&NativeLibraries::library_folder), &info) == 0 || !info.dli_fname) {
        return {};
    }
    std::error_code ignored;
    const auto own = std::filesystem::canonical(info.dli_fname, ignored);
    if (own.empty()) return {};
    return (own.parent_path() / "native" / "libimobiledevice").string();
}

NativeLibraries::NativeLibraries() {
    const std::string folder = library_folder();
    try {
        // libplist first, so that a bundled libimobiledevice finds the bundled libplist by soname.
        plist_ = open_library(folder, "libplist-2.0.so.3");
        imobiledevice_ = open_library(folder, "libimobiledevice-1.0.so.6");
        auto& f = functions_;
        bind(f.idevice_get_device_list_extended, imobiledevice_, "idevice_get_device_list_extended");
        bind(f.idevice_device_list_extended_free, imobiledevice_, "idevice_device_list_extended_free");
        bind(f.idevice_new_with_options, imobiledevice_, "idevice_new_with_options");
        bind(f.idevice_free, imobiledevice_, "idevice_free");
        // Found among libimobiledevice's own dependencies.
        if (void* lookup = find(imobiledevice_, "usbmuxd_get_device", false))
            f.usbmuxd_get_device = reinterpret_cast<decltype(f.usbmuxd_get_device)>(lookup);
        bind(f.lockdownd_client_new_with_handshake, imobiledevice_, "lockdownd_client_new_with_handshake");
        bind(f.lockdownd_client_free, imobiledevice_, "lockdownd_client_free");
        bind(f.lockdownd_get_value, imobiledevice_, "lockdownd_get_value");
        bind(f.lockdownd_start_service, imobiledevice_, "lockdownd_start_service");
        bind(f.lockdownd_service_descriptor_free, imobiledevice_, "lockdownd_service_descriptor_free");
        bind(f.afc_client_new, imobiledevice_, "afc_client_new");
        bind(f.afc_client_free, imobiledevice_, "afc_client_free");
        bind(f.afc_read_directory, imobiledevice_, "afc_read_directory");
        bind(f.afc_get_file_info, imobiledevice_, "afc_get_file_info");
        bind(f.afc_dictionary_free, imobiledevice_, "afc_dictionary_free");
        bind(f.afc_file_open, imobiledevice_, "afc_file_open");
        bind(f.afc_file_read, imobiledevice_, "afc_file_read");
        bind(f.afc_file_close, imobiledevice_, "afc_file_close");
        bind(f.afc_file_tell, imobiledevice_, "afc_file_tell");
        // plist_mem_free came with libplist 2.3, together with the status of plist_to_xml.
        if (void* mem_free = find(plist_, "plist_mem_free", false)) {
            f.plist_mem_free = reinterpret_cast<void (*)(void*)>(mem_free);
            bind(f.plist_to_xml, plist_, "plist_to_xml");
        } else {
            // The symbol plist_to_xml exists in both cases but is bound here under its void
            // signature, because reading a status from a function that returns none would give
            // garbage. The slot with a status stays null.
            bind(f.plist_mem_free, plist_, "plist_to_xml_free");
            bind(f.plist_to_xml_without_status, plist_, "plist_to_xml");
        }
        bind(f.plist_free, plist_, "plist_free");
        f.usbmux_socket_absent = &device_link::usbmux_socket_absent;
    } catch (...) {
        // A constructor that throws gets no destructor call, so the handles are released here.
        // Either may still be null, depending on which step failed.
        if (imobiledevice_) ::dlclose(imobiledevice_);
        if (plist_) ::dlclose(plist_);
        throw;
    }
}

// Both handles are set once the constructor has finished, so no null check is needed.
// libimobiledevice goes first because it depends on libplist.
NativeLibraries::~NativeLibraries() {
    ::dlclose(imobiledevice_);
    ::dlclose(plist_);
}

}  // namespace ky::device_link
