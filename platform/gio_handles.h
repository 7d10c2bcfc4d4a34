#pragma once
// Owners for GLib/GIO handles, and the one place where a GError becomes our exception.

#include <gio/gio.h>

#include <memory>
#include <string>

namespace ky::platform {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GVariantUnref {
    void operator()(GVariant* value) const noexcept {
        if (value) g_variant_unref(value);
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GErrorFree {
    void operator()(GError* error) const noexcept {
        if (error) g_error_free(error);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// Throws ky::Error "<what>: <GError message>", taking ownership of `error` (which may be null).
[[noreturn]] void throw_gerror(const std::string& what, GError* error);

// Opens a private connection to the system or session message bus. Private, so that a caller's
// connection never shares state with another's and the bus address is read afresh each time.
// Throws ky::Error.
GObjectPtr<GDBusConnection> open_bus(GBusType bus);

}  // namespace ky::platform
