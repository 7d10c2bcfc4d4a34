/*
 * Lets Tcl call C++ functions, each registered under a generated name. The handle and Tcl each
 * hold a reference to one shared record, so it outlives whichever lets go first. Tcl enters
 * through run_command and drops the command through forget_command, which marks the record so that
 * the handle does not delete the command again.
 */
#include "platform/tk/command.h"

#include <utility>
#include <vector>

#include "platform/tk/interpreter_state.h"

namespace ky::tk {

struct CommandRecord {
    // Weak, so a leftover command does not keep the interpreter's state alive.
    std::weak_ptr<InterpreterState> state;
    CommandFunction function;
    std::string name;
    Tcl_Command token = nullptr;
    bool deleted = false;  // set when Tcl has deleted the command, whoever asked
};

namespace {

using RecordHolder = std::shared_ptr<CommandRecord>;

int run_command(ClientData client_data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    // A copy, so the function outlives its own command when it deletes it (a timer that fired,
    // a window that destroys the widget it was bound to).
    const RecordHolder record = *static_cast<RecordHolder*>(client_data);
    const std::shared_ptr<InterpreterState> state = record->state.lock();
    if (!state || !state->interp) return TCL_OK;
    Flow flow = Flow::proceed;
    try {
        std::vector<Obj> args;
        args.reserve(static_cast<std::size_t>(objc > 0 ? objc - 1 : 0));
        // objv[0] is the command's own name: a call with two values arrives as objc 3.
        for (int i = 1; i < objc; ++i) args.push_back(Obj::borrow(objv[i]));
        flow = record->function(args);
    } catch (const ExitRequest& exit) {
        // Kept in the state instead of being reported as an error; no exception may unwind through
        // Tcl's C frames.
        state->pending_exit = exit;
    } catch (...) {
        state->report(std::current_exception());
    }
    // Drops any result that Tk calls inside the function left behind, so it is not taken for this
    // command's own.
    Tcl_ResetResult(interp);
    return flow == Flow::stop ? TCL_BREAK : TCL_OK;
}

void forget_command(ClientData client_data) {
    auto* holder = static_cast<RecordHolder*>(client_data);
    (*holder)->deleted = true;
    delete holder;
}

}  // namespace

Command Command::create(Interpreter& interp, CommandFunction function) {
    if (!interp.state()) throw Error("Tk was called after its interpreter had ended.");
    const std::shared_ptr<InterpreterState>& state = interp.state();
    state->check_usable();
    auto record = std::make_shared<CommandRecord>();
    record->state = state;
    record->function = std::move(function);
    record->name = state->make_name("cb");
    // Tcl's own reference, on the heap because client data is a bare pointer. forget_command frees
    // it, or the failure branch below does.
    auto* holder = new RecordHolder(record);
    record->token = Tcl_CreateObjCommand(state->interp, record->name.c_str(), run_command, holder, forget_command);
    if (!record->token) {
        delete holder;
        throw TclError("Tcl could not create the command " + record->name + ".");
    }
    return Command(std::move(record));
}

Command& Command::operator=(Command&& other) noexcept {
    if (this != &other) {
        // Overwriting the record alone would leave the old command registered with no handle to
        // delete it.
        release();
        record_ = std::move(other.record_);
    }
    return *this;
}

const std::string& Command::name() const {
    static const std::string none;
    return record_ ? record_->name : none;
}

void Command::release() noexcept {
    // The handle is emptied before Tcl is called, and this local reference keeps the record alive
    // while forget_command runs.
    const RecordHolder record = std::move(record_);
    if (!record || record->deleted) return;
    if (const std::shared_ptr<InterpreterState> state = state_for_release(record->state, "command"))
        Tcl_DeleteCommandFromToken(state->interp, record->token);
}

}  // namespace ky::tk
