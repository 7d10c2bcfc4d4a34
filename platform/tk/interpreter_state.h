#pragma once
// What an interpreter and the handles made in it share: the Tcl interpreter, its owner thread, the
// error hook, the running timers and the widget slots. Only this layer includes this header.
//
// Handles (commands, timers, variables, photos, slots) keep a weak reference to this state and
// check on release that the interpreter still lives, so handles and the interpreter may end in
// either order.

#include <tcl.h>

#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "platform/tk/command.h"
#include "platform/tk/interpreter.h"

namespace ky::tk {

struct InterpreterState {
    Tcl_Interp* interp = nullptr;  // null once the interpreter has ended
    std::thread::id owner;
    ErrorHook error_hook;  // empty: the default, which logs
    std::uint64_t names_made = 0;
    // A request to end the process made inside a callback; it cannot unwind through Tcl's C
    // frames, so it waits here until control is back in our code.
    std::optional<ExitRequest> pending_exit;
    // The timers armed with after(), by Tk's timer id, each with the command it runs.
    std::map<std::string, Command, std::less<>> timers;
    // Widget slots, by widget path and slot name, and the command that drops a widget's slots
    // when the widget is destroyed.
    std::map<std::string, std::map<std::string, std::any, std::less<>>, std::less<>> slots;
    std::optional<Command> slot_cleanup;

    // Throws Error when called from a thread other than the owner.
    void check_thread() const;
    // Throws Error when the interpreter has ended or from a foreign thread.
    void check_usable() const;
    // A fresh name in our own namespace, such as "::ky::cb17"; `kind` is a fixed word of ours.
    std::string make_name(std::string_view kind);
    // One command, each word passed as it is; see Interpreter::call.
    Obj call_words(std::span<const Obj> words);
    // The same for releases, which must not fail: Tcl's error is ignored, and a request to end
    // the process stays pending for the next call.
    void call_ignoring_errors(std::initializer_list<Obj> words) noexcept;
    // Hands an error from a callback to the hook; never throws.
    void report(const std::exception_ptr& error) noexcept;
    // Throws a request to end the process that a callback made, once.
    void rethrow_pending_exit();
};

// The state behind a handle for use: throws Error when the interpreter has ended or when called
// from another thread.
std::shared_ptr<InterpreterState> usable_state(const std::weak_ptr<InterpreterState>& weak);

// The state behind a handle that is being released: null when the interpreter has ended, so the
// release does nothing, and null (with an ERROR log naming `what`) on a foreign thread, where Tk
// must not be touched and the Tcl object is left to the interpreter's own end.
std::shared_ptr<InterpreterState> state_for_release(const std::weak_ptr<InterpreterState>& weak,
                                                    std::string_view what) noexcept;

}  // namespace ky::tk
