#pragma once
// One owned reference to a Tcl value. Every word handed to Tcl is one of these, made from our own
// data, so a text such as "IMG_[exec rm x].JPG" stays a plain word and is never parsed as a script.

#include <tcl.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace ky::tk {

class Obj {
public:
    // A string word (UTF-8).
    Obj(std::string_view text);
    Obj(const char* text) : Obj(std::string_view(text)) {}
    Obj(const std::string& text) : Obj(std::string_view(text)) {}
    // An integer word.
    Obj(int value);
    // Takes a new reference to an existing value (e.g. an interpreter's result).
    static Obj borrow(Tcl_Obj* value);
    // A list value with one element per item, for options that take lists (fonts, padding, rows).
    static Obj list(std::initializer_list<Obj> items);

    Obj(const Obj& other);
    Obj& operator=(const Obj& other);
    Obj(Obj&& other) noexcept;
    Obj& operator=(Obj&& other) noexcept;
    ~Obj();

    Tcl_Obj* get() const noexcept { return value_; }
    // The value's string form (UTF-8).
    std::string text() const;

private:
    explicit Obj(Tcl_Obj* value);  // adopts a fresh value and takes a reference
    Tcl_Obj* value_;
};

}  // namespace ky::tk
