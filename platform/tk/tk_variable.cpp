/*
 * Ties a Tcl global variable to a C++ handle that holds the interpreter state weakly and locks it
 * for each read, write or unset, so an idle handle does not keep the state alive.
 */
#include "platform/tk/tk_variable.h"

#include <utility>

#include "platform/tk/interpreter_state.h"

namespace ky::tk {

Variable Variable::create(Interpreter& interp, const Obj& initial) {
    if (!interp.state()) throw Error("Tk was called after its interpreter had ended.");
    interp.state()->check_usable();
    Variable made(interp.state(), interp.state()->make_name("var"));
    // If this throws, the destructor of `made` still releases the generated name.
    made.set(initial);
    return made;
}

Variable& Variable::operator=(Variable&& other) noexcept {
    if (this != &other) {
        // Must come before the moves: once name_ is overwritten, the old variable could no longer
        // be unset.
        release();
        state_ = std::move(other.state_);
        name_ = std::move(other.name_);
    }
    return *this;
}

void Variable::set(const Obj& value) {
    const std::shared_ptr<InterpreterState> state = usable_state(state_);
    const Obj name(name_);
    // Set through the C interface: the name and the value stay words, and widget traces run.
    if (!Tcl_ObjSetVar2(state->interp, name.get(), nullptr, value.get(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
        throw TclError("The Tk variable " + name_ + " could not be set: " + Tcl_GetStringResult(state->interp));
}

Obj Variable::value() const {
    const std::shared_ptr<InterpreterState> state = usable_state(state_);
    const Obj name(name_);
    Tcl_Obj* value = Tcl_ObjGetVar2(state->interp, name.get(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    if (!value)
        throw TclError("The Tk variable " + name_ + " could not be read: " + Tcl_GetStringResult(state->interp));
    // The reference belongs to the variable, so the value is wrapped as borrowed.
    return Obj::borrow(value);
}

void Variable::release() noexcept {
    // Detached before the unset, so a trace that re-enters release finds an empty state_.
    std::weak_ptr<InterpreterState> weak = std::exchange(state_, {});
    if (name_.empty()) return;
    if (const std::shared_ptr<InterpreterState> state = state_for_release(weak, "variable")) {
        // Deliberately unchecked: a variable a trace refuses to unset is left to the interpreter.
        Tcl_UnsetVar2(state->interp, name_.c_str(), nullptr, TCL_GLOBAL_ONLY);
    }
    // Cleared last, because the unset reads name_.
    name_.clear();
}

}  // namespace ky::tk
