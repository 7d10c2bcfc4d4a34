#include "platform/tk/interpreter.h"

#include <tk.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "platform/tk/interpreter_state.h"

namespace ky::tk {
namespace {

constexpr const char* APPLICATION_NAME = "Kestrelyn";
constexpr const char* OUR_NAMESPACE = "::ky";
constexpr const char* BACKGROUND_ERROR_COMMAND = "::ky::bgerror";

// Tcl finds its encodings and library once per process.
void initialise_tcl_once() {
    static std::once_flag once;
    std::call_once(once, [] { Tcl_FindExecutable(nullptr); });
}

std::string result_text(Tcl_Interp* interp) { return Tcl_GetStringResult(interp); }

void log_callback_error(const std::exception_ptr& error) noexcept {
    try {
        log_exception(*logger("tk"), spdlog::level::err, "A Tk callback failed", error);
    } catch (...) {
        // Nothing is left to report a failing log to.
    }
}

// Tk calls this for errors in its own timers, bindings and widget commands ("interp bgerror"),
// with the message and the options dictionary.
int background_error(ClientData client_data, Tcl_Interp*, int objc, Tcl_Obj* const objv[]) {
    auto* state = static_cast<InterpreterState*>(client_data);
    try {
        const std::string message = objc > 1 ? Obj::borrow(objv[1]).text() : std::string();
        state->report(std::make_exception_ptr(TclError(message)));
    } catch (...) {
        state->report(std::current_exception());
    }
    return TCL_OK;
}

}  // namespace

void InterpreterState::check_thread() const {
    if (std::this_thread::get_id() != owner)
        throw Error("Tk was called from a thread that does not own the interpreter.");
}

void InterpreterState::check_usable() const {
    check_thread();
    if (!interp) throw Error("Tk was called after its interpreter had ended.");
}

std::string InterpreterState::make_name(std::string_view kind) {
    return std::string(OUR_NAMESPACE) + "::" + std::string(kind) + std::to_string(++names_made);
}

Obj InterpreterState::call_words(std::span<const Obj> words) {
    check_usable();
    if (words.empty()) throw Error("A Tcl command needs at least its name.");
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    for (const Obj& word : words) objv.push_back(word.get());
    // The words stay referenced by `words` for the whole call.
    const int status = Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
    rethrow_pending_exit();
    if (status != TCL_OK)
        throw TclError("Tcl command \"" + words.front().text() + "\" failed: " + result_text(interp));
    return Obj::borrow(Tcl_GetObjResult(interp));
}

void InterpreterState::call_ignoring_errors(std::initializer_list<Obj> words) noexcept {
    if (!interp || words.size() == 0) return;
    std::vector<Tcl_Obj*> objv;
    try {
        for (const Obj& word : words) objv.push_back(word.get());
    } catch (...) {
        return;  // out of memory: the object is left to the interpreter's end
    }
    Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
    Tcl_ResetResult(interp);
}

void InterpreterState::report(const std::exception_ptr& error) noexcept {
    if (!error_hook) return log_callback_error(error);
    try {
        error_hook(error);
    } catch (const ExitRequest& exit) {
        pending_exit = exit;
    } catch (...) {
        // A hook that fails must not lose the error it was given.
        log_callback_error(std::current_exception());
        log_callback_error(error);
    }
}

void InterpreterState::rethrow_pending_exit() {
    if (pending_exit) throw *std::exchange(pending_exit, std::nullopt);
}

std::shared_ptr<InterpreterState> usable_state(const std::weak_ptr<InterpreterState>& weak) {
    std::shared_ptr<InterpreterState> state = weak.lock();
    if (!state) throw Error("Tk was called after its interpreter had ended.");
    state->check_usable();
    return state;
}

std::shared_ptr<InterpreterState> state_for_release(const std::weak_ptr<InterpreterState>& weak,
                                                    std::string_view what) noexcept {
    std::shared_ptr<InterpreterState> state = weak.lock();
    if (!state || !state->interp) return nullptr;
    if (std::this_thread::get_id() != state->owner) {
        try {
            logger("tk")->error("A Tk {} was released on a thread that does not own its interpreter; it stays until "
                                "the interpreter ends.",
                                what);
        } catch (...) {
        }
        return nullptr;
    }
    return state;
}

Interpreter::Interpreter(std::shared_ptr<InterpreterState> state) : state_(std::move(state)) {}

Interpreter& Interpreter::operator=(Interpreter&& other) noexcept {
    if (this != &other) {
        end();
        state_ = std::move(other.state_);
    }
    return *this;
}

Interpreter::~Interpreter() { end(); }

void Interpreter::end() noexcept {
    if (!state_ || !state_->interp) return;
    if (std::this_thread::get_id() != state_->owner) {
        // Tk must not be touched here; the interpreter is left alive rather than corrupted.
        try {
            logger("tk")->error("A Tk interpreter was ended on a thread that does not own it; it is left alive.");
        } catch (...) {
        }
        state_.reset();
        return;
    }
    // Our handles go first, while Tk can still run what their release asks (image delete, ...).
    state_->timers.clear();
    auto slots = std::move(state_->slots);
    slots.clear();
    state_->slot_cleanup.reset();
    Tcl_Interp* interp = std::exchange(state_->interp, nullptr);
    // Tk's own deletion handler destroys the root window and everything in it.
    Tcl_DeleteInterp(interp);
    Tcl_Release(interp);
    state_.reset();
}

Interpreter Interpreter::create_with_tk() {
    initialise_tcl_once();
    auto state = std::make_shared<InterpreterState>();
    state->owner = std::this_thread::get_id();
    Tcl_Interp* raw = Tcl_CreateInterp();
    if (!raw) throw TclError("Tcl could not create an interpreter.");
    // Held until the owner deletes it, so that Tcl frees it only after our last use.
    Tcl_Preserve(raw);
    state->interp = raw;
    Interpreter interp(state);
    // Tk takes the application name and window class from argv0.
    if (!Tcl_SetVar(raw, "argv0", APPLICATION_NAME, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) ||
        !Tcl_SetVar(raw, "tcl_interactive", "0", TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
        throw TclError("Tcl could not be set up: " + result_text(raw));
    if (Tcl_Init(raw) != TCL_OK) throw TclError("Tcl could not start: " + result_text(raw));
    if (Tk_Init(raw) != TCL_OK) throw TclError("Tk could not start: " + result_text(raw));
    interp.call({"namespace", "eval", OUR_NAMESPACE, ""});
    // The state outlives the Tcl interpreter (end() deletes the interpreter first), so the
    // command may hold it by plain pointer.
    if (!Tcl_CreateObjCommand(raw, BACKGROUND_ERROR_COMMAND, background_error, state.get(), nullptr))
        throw TclError("Tcl could not create the background error command.");
    interp.call({"interp", "bgerror", "", BACKGROUND_ERROR_COMMAND});
    return interp;
}

Tcl_Interp* Interpreter::get() const noexcept { return state_ ? state_->interp : nullptr; }

Obj Interpreter::call(std::initializer_list<Obj> words) {
    return call_words(std::span<const Obj>(words.begin(), words.size()));
}

Obj Interpreter::call_words(std::span<const Obj> words) {
    if (!state_) throw Error("Tk was called after its interpreter had ended.");
    return state_->call_words(words);
}

void Interpreter::main_loop() {
    if (!state_) throw Error("Tk was called after its interpreter had ended.");
    state_->check_usable();
    while (Tk_GetNumMainWindows() > 0) {
        Tcl_DoOneEvent(TCL_ALL_EVENTS);
        state_->rethrow_pending_exit();
    }
}

bool Interpreter::process_one_event(EventWait wait) {
    if (!state_) throw Error("Tk was called after its interpreter had ended.");
    state_->check_usable();
    const bool processed = Tcl_DoOneEvent(TCL_ALL_EVENTS | (wait == EventWait::dont_wait ? TCL_DONT_WAIT : 0)) != 0;
    state_->rethrow_pending_exit();
    return processed;
}

void Interpreter::set_error_hook(ErrorHook hook) {
    if (!state_) throw Error("Tk was called after its interpreter had ended.");
    state_->check_usable();
    state_->error_hook = std::move(hook);
}

}  // namespace ky::tk
