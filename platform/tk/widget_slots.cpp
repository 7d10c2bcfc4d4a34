#include "platform/tk/widget_slots.h"

#include <string>
#include <utility>

#include "platform/tk/binding.h"
#include "platform/tk/interpreter_state.h"

namespace ky::tk {
namespace {

InterpreterState& state_of(Interpreter& interp) {
    if (!interp.state()) throw Error("Tk was called after its interpreter had ended.");
    interp.state()->check_usable();
    return *interp.state();
}

// The one command per interpreter that every widget with slots has bound to <Destroy>. It gets
// %W, the widget being destroyed: on a toplevel the binding also fires for its children, whose
// own entries are then the ones to go.
const Command& slot_cleanup(Interpreter& interp, InterpreterState& state) {
    if (!state.slot_cleanup) {
        std::weak_ptr<InterpreterState> weak = interp.state();
        state.slot_cleanup = Command::create(interp, [weak](std::span<const Obj> args) {
            const std::shared_ptr<InterpreterState> owner = weak.lock();
            if (!owner || args.empty()) return Flow::proceed;
            auto entry = owner->slots.find(args.front().text());
            if (entry == owner->slots.end()) return Flow::proceed;
            // Out of the table before the values go, since releasing one may touch the table.
            auto values = std::move(entry->second);
            owner->slots.erase(entry);
            values.clear();
            return Flow::proceed;
        });
    }
    return *state.slot_cleanup;
}

}  // namespace

void set_slot(Interpreter& interp, std::string_view widget, std::string_view slot, std::any value) {
    InterpreterState& state = state_of(interp);
    auto entry = state.slots.find(widget);
    if (entry == state.slots.end()) {
        // A binding on a path that names no widget would never fire, and the entry would stay.
        if (!interp.call({"winfo", "exists", Obj(widget)}).to_bool())
            throw Error("There is no widget \"" + std::string(widget) + "\" to keep a value with.");
        bind(interp, widget, "<Destroy>", slot_cleanup(interp, state), {"%W"}, BindMode::add);
        entry = state.slots.emplace(std::string(widget), std::map<std::string, std::any, std::less<>>()).first;
    }
    auto found = entry->second.find(slot);
    if (found == entry->second.end()) {
        entry->second.emplace(std::string(slot), std::move(value));
    } else {
        std::any previous = std::exchange(found->second, std::move(value));
    }
}

std::any* find_slot(Interpreter& interp, std::string_view widget, std::string_view slot) {
    InterpreterState& state = state_of(interp);
    auto entry = state.slots.find(widget);
    if (entry == state.slots.end()) return nullptr;
    auto found = entry->second.find(slot);
    return found == entry->second.end() ? nullptr : &found->second;
}

void clear_slot(Interpreter& interp, std::string_view widget, std::string_view slot) {
    InterpreterState& state = state_of(interp);
    auto entry = state.slots.find(widget);
    if (entry == state.slots.end()) return;
    auto found = entry->second.find(slot);
    if (found == entry->second.end()) return;
    std::any previous = std::move(found->second);
    entry->second.erase(found);
}

}  // namespace ky::tk
