#pragma once
// One owned reference to a Tcl value. Every word handed to Tcl is one of these, made from our own
// data, so a text such as "IMG_[exec rm x].JPG" stays a plain word and is never parsed as a script.

#include <tcl.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ky::tk {

class Obj {
public:
    // A string word (UTF-8).
    Obj(std::string_view text);
    Obj(const char* text) : Obj(std::string_view(text)) {}
    Obj(const std::string& text) : Obj(std::string_view(text)) {}
    // An integer word, any integer type that fits 64 bits (throws Error for a larger unsigned).
    template <std::integral Integer>
        requires(!std::same_as<Integer, bool>)
    Obj(Integer value) : Obj(make_integer(value)) {}
    // A boolean word, 1 or 0. Only a real bool converts, never a pointer.
    template <std::same_as<bool> Boolean>
    Obj(Boolean value) : Obj(make_bool(value)) {}
    // A floating-point word.
    Obj(double value);
    // Takes a new reference to an existing value (e.g. an interpreter's result).
    static Obj borrow(Tcl_Obj* value);
    // A list value with one element per item, for options that take lists (fonts, padding, rows).
    static Obj list(std::initializer_list<Obj> items);
    static Obj list(const std::vector<Obj>& items);

    Obj(const Obj& other);
    Obj& operator=(const Obj& other);
    Obj(Obj&& other) noexcept;
    Obj& operator=(Obj&& other) noexcept;
    ~Obj();

    Tcl_Obj* get() const noexcept { return value_; }
    // The value's string form (UTF-8).
    std::string text() const;
    // The value read as Tcl reads a number, a boolean ("1", "no", "true", ...) or a list. Each
    // throws TclError naming the value when it is not one.
    std::int64_t to_int() const;
    double to_double() const;
    bool to_bool() const;
    std::vector<Obj> elements() const;

private:
    explicit Obj(Tcl_Obj* value);  // adopts a fresh value and takes a reference
    template <class Integer>
    static Tcl_Obj* make_integer(Integer value) {
        if constexpr (std::unsigned_integral<Integer> && sizeof(Integer) >= sizeof(std::int64_t))
            return make_unsigned(static_cast<std::uint64_t>(value));
        else
            return make_wide(static_cast<std::int64_t>(value));
    }
    static Tcl_Obj* make_wide(std::int64_t value);
    static Tcl_Obj* make_unsigned(std::uint64_t value);
    static Tcl_Obj* make_bool(bool value);

    Tcl_Obj* value_;
};

}  // namespace ky::tk
