#include "platform/tk/message_box.h"

namespace ky::tk {

void show_error_box(Interpreter& interp, std::string_view title, std::string_view message) {
    interp.call({"tk_messageBox", "-icon", "error", "-type", "ok", "-title", Obj(title), "-message", Obj(message)});
}

}  // namespace ky::tk
