#pragma once
// A Tcl interpreter with Tk loaded. It belongs to the thread that made it: every call into it, its
// event loop and its destruction happen on that thread; other threads never touch Tk (workers post
// to their window's event channel instead).

#include <tcl.h>

#include <initializer_list>
#include <memory>
#include <thread>

#include "core/error.h"
#include "platform/tk/tcl_obj.h"

namespace ky::tk {

// A Tcl or Tk failure; the text is the interpreter's own message.
class TclError : public Error {
public:
    using Error::Error;
};

class Interpreter {
public:
    // Makes an interpreter, loads Tcl's and Tk's library scripts and creates the root window "."
    // (application name and window class "Kestrelyn"). Throws TclError when Tk cannot start,
    // for example without a display or without Tk's library scripts.
    static Interpreter create_with_tk();

    Interpreter(Interpreter&&) noexcept = default;
    Interpreter& operator=(Interpreter&&) noexcept = default;
    ~Interpreter() = default;

    // Runs one Tcl command: the first word is the command, each further word one argument, passed
    // as they are (Tcl_EvalObjv, never parsed as a script). Returns the command's result. Throws
    // TclError with the command's name and Tcl's message when the command fails, and Error when
    // called from a thread other than the owner.
    Obj call(std::initializer_list<Obj> words);

    // Processes events until every Tk main window of this thread has been destroyed.
    void main_loop();

    // The interpreter itself, for the rest of this layer.
    Tcl_Interp* get() const noexcept { return interp_.get(); }

private:
    struct Delete {
        void operator()(Tcl_Interp* interp) const noexcept;
    };

    explicit Interpreter(Tcl_Interp* interp);
    void check_thread() const;

    std::unique_ptr<Tcl_Interp, Delete> interp_;
    std::thread::id owner_;
};

}  // namespace ky::tk
