#pragma once
// Event bindings whose script is only a command of ours and fixed % codes, so Tk substitutes and
// quotes the event's values itself and no text from data ever becomes script.

#include <initializer_list>
#include <string_view>

#include "platform/tk/command.h"
#include "platform/tk/interpreter.h"

namespace ky::tk {

// Whether a binding replaces the tag's binding for the sequence or is added after it (Tk's "+").
enum class BindMode { replace, add };

// Binds `command` to `sequence` (such as "<ButtonRelease-1>") on `tag` (a widget path, a class
// such as "TButton", or "all"). The command receives the values of `percent_codes` (such as
// "%W", "%x") in order; each must be one of Tk's single-letter % codes. The caller keeps the
// command for as long as the binding may fire. Throws Error for another code or from another
// thread, TclError when Tk refuses the sequence.
void bind(Interpreter& interp, std::string_view tag, std::string_view sequence, const Command& command,
          std::initializer_list<std::string_view> percent_codes = {}, BindMode mode = BindMode::replace);

}  // namespace ky::tk
