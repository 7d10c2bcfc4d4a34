/*
 * Shows dialogs by running tk_messageBox with title, message and parent as separate words, so
 * brackets or spaces in them reach Tk unparsed. The command returns the pressed button's name,
 * which only the yes/no question reads. Dialogs already open are answered by running their
 * windows' own close handlers.
 */
#include "platform/tk/message_box.h"

namespace ky::tk {

void show_error_box(Interpreter& interp, std::string_view title, std::string_view message) {
    interp.call({"tk_messageBox", "-icon", "error", "-type", "ok", "-title", Obj(title), "-message", Obj(message)});
}

void show_error_box(Interpreter& interp, std::string_view parent, std::string_view title, std::string_view message) {
    interp.call({"tk_messageBox", "-icon", "error", "-type", "ok", "-parent", Obj(parent), "-title", Obj(title),
                 "-message", Obj(message)});
}

bool ask_yes_no(Interpreter& interp, std::string_view parent, std::string_view title, std::string_view message) {
    return interp
               .call({"tk_messageBox", "-icon", "question", "-type", "yesno", "-parent", Obj(parent), "-title",
                      Obj(title), "-message", Obj(message)})
               .text() == "yes";
}

void show_info(Interpreter& interp, std::string_view parent, std::string_view title, std::string_view message) {
    interp.call({"tk_messageBox", "-icon", "info", "-type", "ok", "-parent", Obj(parent), "-title", Obj(title),
                 "-message", Obj(message)});
}

bool answer_open_dialogs(Interpreter& interp) {
    bool answered = false;
    for (const Obj& grabbing : interp.call({"grab", "current"}).elements()) {
        const std::string top = interp.call({"winfo", "toplevel", grabbing}).text();
        const Obj close = interp.call({"wm", "protocol", Obj(top), "WM_DELETE_WINDOW"});
        // A window without a close handler is skipped and doesn't count as answered.
        if (close.text().empty()) continue;
        // The handler is a script, so uplevel evaluates it at global level; call() alone would
        // take its whole text as one command name.
        interp.call({"uplevel", "#0", close});
        answered = true;
    }
    return answered;
}

}  // namespace ky::tk
