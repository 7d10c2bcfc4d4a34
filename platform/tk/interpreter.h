#pragma once
// A Tcl interpreter with Tk loaded. It belongs to the thread that made it: every call into it, its
// event loop and its destruction happen on that thread; other threads never touch Tk (workers post
// to their window's event channel instead).

#include <tcl.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>

#include "platform/tk/tcl_error.h"
#include "platform/tk/tcl_obj.h"

namespace ky::tk {

struct InterpreterState;

// Receives every error that a C++ callback run by Tk throws and every error Tk reports from its
// own timers and bindings ("interp bgerror"). Runs on the interpreter's thread.
using ErrorHook = std::function<void(const std::exception_ptr& error)>;

// Whether processing one event may block until an event arrives.
enum class EventWait { wait, dont_wait };

class Interpreter {
public:
    // Makes an interpreter, loads Tcl's and Tk's library scripts and creates the root window "."
    // (application name and window class "Kestrelyn"). Throws TclError when Tk cannot start,
    // for example without a display or without Tk's library scripts.
    static Interpreter create_with_tk();

    Interpreter(Interpreter&&) noexcept = default;
    Interpreter& operator=(Interpreter&& other) noexcept;
    // Ends the interpreter and every window, command, timer, variable and image in it. Handles
    // that outlive it do nothing when released.
    ~Interpreter();

    // Runs one Tcl command: the first word is the command, each further word one argument, passed
    // as they are (Tcl_EvalObjv, never parsed as a script). Returns the command's result. Throws
    // TclError with the command's name and Tcl's message when the command fails, and Error when
    // called from a thread other than the owner.
    Obj call(std::initializer_list<Obj> words);
    Obj call_words(std::span<const Obj> words);

    // Processes events until every Tk main window of this thread has been destroyed.
    void main_loop();
    // Processes at most one event (Tcl_DoOneEvent with all event kinds); returns whether one was.
    bool process_one_event(EventWait wait);

    // Replaces the error hook. The default one logs the error at ERROR on the logger "tk".
    void set_error_hook(ErrorHook hook);

    // The interpreter itself and the state its handles share, for the rest of this layer.
    Tcl_Interp* get() const noexcept;
    const std::shared_ptr<InterpreterState>& state() const noexcept { return state_; }

private:
    explicit Interpreter(std::shared_ptr<InterpreterState> state);
    void end() noexcept;

    std::shared_ptr<InterpreterState> state_;
};

}  // namespace ky::tk
