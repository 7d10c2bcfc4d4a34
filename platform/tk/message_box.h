#pragma once
// Tk's standard message boxes. Each is modal, shows its title and text exactly as given, returns
// once the user has answered, runs on the interpreter's thread and throws TclError when the box
// cannot be shown (Error from another thread).

#include <string_view>

#include "platform/tk/interpreter.h"

namespace ky::tk {

// An error box with an OK button over the interpreter's root window.
void show_error_box(Interpreter& interp, std::string_view title, std::string_view message);
// The same box owned by the window `parent`, which it stays over.
void show_error_box(Interpreter& interp, std::string_view parent, std::string_view title, std::string_view message);

// A question with Yes and No buttons, owned by the window `parent` (a widget path such as "." or
// ".preview"); true when the user chose Yes.
bool ask_yes_no(Interpreter& interp, std::string_view parent, std::string_view title, std::string_view message);

// An information box with an OK button, owned by the window `parent`.
void show_info(Interpreter& interp, std::string_view parent, std::string_view title, std::string_view message);

// Answers each modal dialog open now (one that holds a grab: these boxes, a folder chooser) as
// its window's close button would: No, Cancel or OK. Each returns to its caller once the current
// event is handled. True when there was one. A window that must go while a dialog is open waits
// for that return: the dialog's last steps (its grab given back, its window destroyed) need the
// windows it was opened over.
bool answer_open_dialogs(Interpreter& interp);

}  // namespace ky::tk
