#include "platform/tk/timers.h"

#include <memory>
#include <utility>

#include "platform/tk/interpreter_state.h"

namespace ky::tk {
namespace {

InterpreterState& state_of(Interpreter& interp) {
    if (!interp.state()) throw Error("Tk was called after its interpreter had ended.");
    interp.state()->check_usable();
    return *interp.state();
}

}  // namespace

std::string after(Interpreter& interp, int milliseconds, std::function<void()> function) {
    InterpreterState& state = state_of(interp);
    // The id is known only once Tk has armed the timer, after the command exists.
    auto id = std::make_shared<std::string>();
    std::weak_ptr<InterpreterState> weak = interp.state();
    Command command = Command::create(interp, [weak, id, function = std::move(function)](std::span<const Obj>) {
        // The command goes first, so the timer is gone even when the function fails; the command
        // runner keeps this function alive until it returns.
        if (const std::shared_ptr<InterpreterState> owner = weak.lock()) owner->timers.erase(*id);
        function();
        return Flow::proceed;
    });
    *id = interp.call({"after", Obj(milliseconds), command.name()}).text();
    state.timers.insert_or_assign(*id, std::move(command));
    return *id;
}

void after_cancel(Interpreter& interp, std::string_view id) {
    InterpreterState& state = state_of(interp);
    interp.call({"after", "cancel", Obj(id)});
    if (auto found = state.timers.find(id); found != state.timers.end()) state.timers.erase(found);
}

void cancel_all_timers(Interpreter& interp) {
    InterpreterState& state = state_of(interp);
    for (const Obj& id : interp.call({"after", "info"}).elements()) interp.call({"after", "cancel", id});
    // Moved out first: releasing a command must not meet a table that is being cleared.
    auto ours = std::move(state.timers);
    state.timers.clear();
    ours.clear();
}

}  // namespace ky::tk
