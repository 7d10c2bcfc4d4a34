#include "platform/tk/interpreter.h"

#include <tk.h>

#include <mutex>
#include <string>
#include <vector>

namespace ky::tk {
namespace {

constexpr const char* APPLICATION_NAME = "Kestrelyn";

// Tcl finds its encodings and library once per process.
void initialise_tcl_once() {
    static std::once_flag once;
    std::call_once(once, [] { Tcl_FindExecutable(nullptr); });
}

std::string result_text(Tcl_Interp* interp) { return Tcl_GetStringResult(interp); }

}  // namespace

void Interpreter::Delete::operator()(Tcl_Interp* interp) const noexcept {
    if (!interp) return;
    // Tk's own deletion handler destroys the root window and everything in it.
    Tcl_DeleteInterp(interp);
    Tcl_Release(interp);
}

Interpreter::Interpreter(Tcl_Interp* interp) : interp_(interp), owner_(std::this_thread::get_id()) {}

Interpreter Interpreter::create_with_tk() {
    initialise_tcl_once();
    Tcl_Interp* raw = Tcl_CreateInterp();
    if (!raw) throw TclError("Tcl could not create an interpreter.");
    // Held until the owner deletes it, so that Tcl frees it only after our last use.
    Tcl_Preserve(raw);
    Interpreter interp(raw);
    // Tk takes the application name and window class from argv0.
    if (!Tcl_SetVar(raw, "argv0", APPLICATION_NAME, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) ||
        !Tcl_SetVar(raw, "tcl_interactive", "0", TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
        throw TclError("Tcl could not be set up: " + result_text(raw));
    if (Tcl_Init(raw) != TCL_OK) throw TclError("Tcl could not start: " + result_text(raw));
    if (Tk_Init(raw) != TCL_OK) throw TclError("Tk could not start: " + result_text(raw));
    return interp;
}

void Interpreter::check_thread() const {
    if (std::this_thread::get_id() != owner_)
        throw Error("Tk was called from a thread that does not own the interpreter.");
}

Obj Interpreter::call(std::initializer_list<Obj> words) {
    check_thread();
    if (words.size() == 0) throw Error("A Tcl command needs at least its name.");
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    for (const Obj& word : words) objv.push_back(word.get());
    Tcl_Interp* interp = interp_.get();
    // The words stay referenced by `words` for the whole call.
    const int status = Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
    if (status != TCL_OK)
        throw TclError("Tcl command \"" + words.begin()->text() + "\" failed: " + result_text(interp));
    return Obj::borrow(Tcl_GetObjResult(interp));
}

void Interpreter::main_loop() {
    check_thread();
    while (Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

}  // namespace ky::tk
