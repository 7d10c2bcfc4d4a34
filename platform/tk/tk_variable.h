#pragma once
// A Tcl global variable under a generated name, for widgets' -variable and -textvariable options.

#include <memory>
#include <string>

#include "platform/tk/interpreter.h"

namespace ky::tk {

// Owns one variable: releasing the handle unsets it. Use on the interpreter's thread; every call
// but release throws Error from another thread or once the interpreter has ended.
class Variable {
public:
    // Makes the variable with its first value.
    static Variable create(Interpreter& interp, const Obj& initial);

    Variable(Variable&& other) noexcept = default;
    Variable& operator=(Variable&& other) noexcept;
    ~Variable() { release(); }

    // The fully qualified name, to give to a widget.
    const std::string& name() const noexcept { return name_; }

    void set(const Obj& value);
    Obj value() const;
    std::string text() const { return value().text(); }
    // The value read as Tcl reads a boolean ("1", "0", "yes", ...); throws TclError otherwise.
    bool to_bool() const { return value().to_bool(); }

    // Unsets the variable and detaches the handle, so that releasing it later touches nothing. A
    // Tk error while unsetting (a widget's trace) is ignored. Does nothing once the interpreter has
    // ended.
    void release() noexcept;

private:
    Variable(std::weak_ptr<InterpreterState> state, std::string name)
        : state_(std::move(state)), name_(std::move(name)) {}

    std::weak_ptr<InterpreterState> state_;
    std::string name_;
};

}  // namespace ky::tk
