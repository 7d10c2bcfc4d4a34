// Stand-ins for the classic window module, built only for tests: STANDIN_WINDOW opens a real Tk
// window and closes it in its event loop; STANDIN_THROWS fails while building; STANDIN_LOOP_THROWS
// builds without Tk and fails in its event loop.

#include <memory>
#include <optional>

#include "app/module_entries.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/tk/interpreter.h"

namespace {

class StandInWindow final : public ky::module_entries::AppWindowHandle {
public:
    StandInWindow() {
#if defined(STANDIN_THROWS)
        throw ky::Error("The stand-in classic window could not be built.");
#elif defined(STANDIN_WINDOW)
        interp_.emplace(ky::tk::Interpreter::create_with_tk());
        interp_->call({"wm", "title", ".", "Kestrelyn stand-in"});
#endif
    }

    void mainloop() override {
#if defined(STANDIN_LOOP_THROWS)
        throw ky::Error("The stand-in event loop failed.");
#else
        interp_->call({"update"});  // maps the window
        ky::logger("gui")->info("Stand-in window shown: {}.", interp_->call({"winfo", "ismapped", "."}).text());
        interp_->call({"destroy", "."});
        interp_->main_loop();
        ky::logger("gui")->info("Stand-in window closed.");
#endif
    }
    void withdraw() override { interp_->call({"wm", "withdraw", "."}); }
    void update_idletasks() override { interp_->call({"update", "idletasks"}); }
    void update() override { interp_->call({"update"}); }
    void destroy() override { interp_->call({"destroy", "."}); }

private:
    std::optional<ky::tk::Interpreter> interp_;
};

}  // namespace

ky::module_entries::AppWindowHandle* ky_gui_create_app() { return new StandInWindow(); }
