#include "platform/tk/tcl_obj.h"

#include <limits>
#include <utility>

#include "core/error.h"

namespace ky::tk {

Obj::Obj(Tcl_Obj* value) : value_(value) {
    if (!value_) throw Error("Tcl could not make a value.");
    Tcl_IncrRefCount(value_);
}

namespace {

// Tcl 8.6 counts lengths in int.
int tcl_length(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw Error("A text is too long for Tcl.");
    return static_cast<int>(text.size());
}

}  // namespace

Obj::Obj(std::string_view text) : Obj(Tcl_NewStringObj(text.data(), tcl_length(text))) {}

Obj::Obj(int value) : Obj(Tcl_NewIntObj(value)) {}

Obj Obj::borrow(Tcl_Obj* value) { return Obj(value); }

Obj Obj::list(std::initializer_list<Obj> items) {
    Obj made(Tcl_NewListObj(0, nullptr));
    for (const Obj& item : items) {
        // Appending to an unshared list held by us cannot fail; the interpreter argument is only for messages.
        if (Tcl_ListObjAppendElement(nullptr, made.value_, item.value_) != TCL_OK)
            throw Error("Tcl could not build a list.");
    }
    return made;
}

Obj::Obj(const Obj& other) : value_(other.value_) { Tcl_IncrRefCount(value_); }

Obj& Obj::operator=(const Obj& other) {
    if (this != &other) {
        Tcl_IncrRefCount(other.value_);
        if (value_) Tcl_DecrRefCount(value_);
        value_ = other.value_;
    }
    return *this;
}

Obj::Obj(Obj&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}

Obj& Obj::operator=(Obj&& other) noexcept {
    if (this != &other) {
        if (value_) Tcl_DecrRefCount(value_);
        value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
}

Obj::~Obj() {
    if (value_) Tcl_DecrRefCount(value_);
}

std::string Obj::text() const {
    int length = 0;
    const char* bytes = Tcl_GetStringFromObj(value_, &length);
    return std::string(bytes, static_cast<std::size_t>(length));
}

}  // namespace ky::tk
