#pragma once
// The system's requests that the program end (SIGTERM at logout, shutdown or `kill`, SIGINT from
// Ctrl+C in a terminal, SIGHUP when that terminal goes), delivered on the interpreter's thread by
// Tk's event loop, a modal box's included, instead of ending the process where it stands, so that
// the window can close as the user's own close would. While an EndSignals lives, these signals no
// longer end the process by themselves.

#include <functional>
#include <memory>

#include "platform/tk/interpreter.h"

namespace ky::tk {

class EndSignals {
public:
    // Called on the interpreter's thread with the signal's number, once per signal. An exception
    // goes to the interpreter's error hook.
    using Handler = std::function<void(int signal)>;

    // The interpreter's thread. Throws Error from another thread, and Error (OsError) when the
    // signals cannot be taken.
    EndSignals(Interpreter& interp, Handler handler);
    // Gives the signals back their course. The interpreter's thread.
    ~EndSignals();
    EndSignals(const EndSignals&) = delete;
    EndSignals& operator=(const EndSignals&) = delete;

    struct Delivery;

private:
    std::unique_ptr<Delivery> delivery_;
};

}  // namespace ky::tk
