#pragma once
// Named values kept with a widget for as long as the widget lives: a side table by widget path and
// slot name. A widget's entry goes when the widget is destroyed, by itself or with a parent (a
// <Destroy> binding added with "+", so bindings of the caller's stay). Everything here runs on the
// interpreter's thread and throws Error from another thread.

#include <any>
#include <string_view>

#include "platform/tk/interpreter.h"

namespace ky::tk {

// Stores `value` in the widget's slot, replacing what was there. Throws Error when no widget has
// that path.
void set_slot(Interpreter& interp, std::string_view widget, std::string_view slot, std::any value);

// The value in the widget's slot, or null when the slot was never set, was cleared, or the widget
// has been destroyed. The pointer is valid until the slot changes.
std::any* find_slot(Interpreter& interp, std::string_view widget, std::string_view slot);

// Empties the slot, releasing its value; an empty slot stays empty.
void clear_slot(Interpreter& interp, std::string_view widget, std::string_view slot);

// The slot's value as a T, or null when the slot is empty or holds another type.
template <class T>
T* slot_value(Interpreter& interp, std::string_view widget, std::string_view slot) {
    std::any* value = find_slot(interp, widget, slot);
    return value ? std::any_cast<T>(value) : nullptr;
}

}  // namespace ky::tk
