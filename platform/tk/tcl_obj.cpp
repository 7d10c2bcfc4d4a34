#include "platform/tk/tcl_obj.h"

#include <limits>
#include <utility>

#include "platform/tk/tcl_error.h"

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

// Shortens a value for an error message: a whole photo's bytes should not land in the log.
std::string quoted_for_message(const std::string& text) {
    constexpr std::size_t LONGEST = 80;
    return "\"" + (text.size() > LONGEST ? text.substr(0, LONGEST) + "..." : text) + "\"";
}

}  // namespace

Obj::Obj(std::string_view text) : Obj(Tcl_NewStringObj(text.data(), tcl_length(text))) {}

Obj::Obj(double value) : Obj(Tcl_NewDoubleObj(value)) {}

Tcl_Obj* Obj::make_wide(std::int64_t value) { return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(value)); }

Tcl_Obj* Obj::make_unsigned(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw Error("A number is too large for Tcl.");
    return make_wide(static_cast<std::int64_t>(value));
}

Tcl_Obj* Obj::make_bool(bool value) { return Tcl_NewBooleanObj(value ? 1 : 0); }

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

Obj Obj::list(const std::vector<Obj>& items) {
    Obj made(Tcl_NewListObj(0, nullptr));
    for (const Obj& item : items) {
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

// Reading a value may change its internal representation, never its text, so these are const to
// us; Tcl's functions take the value unqualified.
std::int64_t Obj::to_int() const {
    Tcl_WideInt value = 0;
    if (Tcl_GetWideIntFromObj(nullptr, value_, &value) != TCL_OK)
        throw TclError("Tcl gave " + quoted_for_message(text()) + " where a whole number was expected.");
    return static_cast<std::int64_t>(value);
}

double Obj::to_double() const {
    double value = 0;
    if (Tcl_GetDoubleFromObj(nullptr, value_, &value) != TCL_OK)
        throw TclError("Tcl gave " + quoted_for_message(text()) + " where a number was expected.");
    return value;
}

bool Obj::to_bool() const {
    int value = 0;
    if (Tcl_GetBooleanFromObj(nullptr, value_, &value) != TCL_OK)
        throw TclError("Tcl gave " + quoted_for_message(text()) + " where a yes or no was expected.");
    return value != 0;
}

std::vector<Obj> Obj::elements() const {
    int count = 0;
    Tcl_Obj** items = nullptr;
    if (Tcl_ListObjGetElements(nullptr, value_, &count, &items) != TCL_OK)
        throw TclError("Tcl gave " + quoted_for_message(text()) + " where a list was expected.");
    // Copied out at once: the array belongs to the list and changes with it.
    std::vector<Obj> made;
    made.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) made.push_back(Obj(items[i]));
    return made;
}

}  // namespace ky::tk
