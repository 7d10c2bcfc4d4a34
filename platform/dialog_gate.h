#pragma once
// Holds the page's calls while one of the window's own dialogs is open. The folder chooser and the
// questions run a nested main loop (gtk_dialog_run), in which GLib dispatches everything queued for
// the GTK thread: a page call that arrives then, or the answer to an earlier one, would be handled
// with the dialog's loop on the stack. Work given to the gate then waits until the last dialog has
// closed, and is carried to the main loop itself. GTK thread only, except where said.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/gtk_main_loop.h"

namespace ky::platform {

class DialogGate : public std::enable_shared_from_this<DialogGate> {
  public:
    explicit DialogGate(std::shared_ptr<GtkMainLoop> loop) : loop_(std::move(loop)) {}

    // While it lives, a dialog is open.
    class Open {
      public:
        explicit Open(std::shared_ptr<DialogGate> gate);
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;
        ~Open();

      private:
        std::shared_ptr<DialogGate> gate_;
    };
    [[nodiscard]] Open open() { return Open(shared_from_this()); }

    // Runs `work` now, or once no dialog is open.
    void run_or_hold(std::function<void()> work);
    // From any thread: `work` on the GTK thread, once no dialog is open.
    void post(std::function<void()> work);

    std::size_t held() const { return held_.size(); }

  private:
    std::shared_ptr<GtkMainLoop> loop_;
    int open_ = 0;
    std::vector<std::function<void()>> held_;
};

}  // namespace ky::platform
