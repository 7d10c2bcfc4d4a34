#include "platform/tk/end_signals.h"

#include <thread>

#include "core/log.h"
#include "platform/end_signal_pipe.h"
#include "platform/tk/interpreter_state.h"

namespace ky::tk {

struct EndSignals::Delivery {
    platform::EndSignalPipe pipe;
    Handler handler;
    std::weak_ptr<InterpreterState> state;
    std::thread::id owner;
};

namespace {

// Tcl's file handler: runs inside Tcl_DoOneEvent on the thread that registered it.
void deliver(ClientData data, int) {
    auto& delivery = *static_cast<EndSignals::Delivery*>(data);
    for (const int signal : delivery.pipe.take()) {
        try {
            delivery.handler(signal);
        } catch (...) {
            if (const std::shared_ptr<InterpreterState> state = delivery.state.lock())
                state->report(std::current_exception());
            else
                log_exception(*logger("tk"), spdlog::level::err, "An end signal's handler failed",
                              std::current_exception());
        }
    }
}

}  // namespace

EndSignals::EndSignals(Interpreter& interp, Handler handler) {
    if (!interp.state()) throw Error("Tk was called after its interpreter had ended.");
    interp.state()->check_usable();
    delivery_.reset(new Delivery{{}, std::move(handler), interp.state(), std::this_thread::get_id()});
    // Tcl's notifier belongs to this thread, not to the interpreter: the handler stays valid
    // whichever of the two ends first.
    Tcl_CreateFileHandler(delivery_->pipe.read_end(), TCL_READABLE, deliver, delivery_.get());
}

EndSignals::~EndSignals() {
    if (std::this_thread::get_id() != delivery_->owner) {
        // Tcl must not be touched here: the handler and its pipe are left as they are.
        try {
            logger("tk")->error(
                "The end signals were released on a thread that does not own them; they stay.");
        } catch (...) {
        }
        static_cast<void>(delivery_.release());
        return;
    }
    Tcl_DeleteFileHandler(delivery_->pipe.read_end());
}

}  // namespace ky::tk
