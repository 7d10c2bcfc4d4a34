#pragma once
// The window's own dialogs while they are open. The folder chooser and the questions run a nested
// main loop (gtk_dialog_run), in which GLib dispatches everything queued for the GTK thread:
//
// - a page call that arrives then, or the answer to an earlier one, would be handled with the
//   dialog's loop on the stack. Work given to the gate then waits until the last dialog has
//   closed, and is carried to the main loop itself;
// - the main loop cannot end while a dialog's loop runs above it, so a dialog left open when the
//   program is asked to end would keep the process until someone answered it. Once the dialogs
//   are ended, every open one is cancelled and a later one is not opened.
//
// GTK thread only, except where said.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/gtk_main_loop.h"

namespace ky::platform {

class DialogGate : public std::enable_shared_from_this<DialogGate> {
  public:
    explicit DialogGate(std::shared_ptr<GtkMainLoop> loop) : loop_(std::move(loop)) {}

    // While it lives, a dialog is open; `cancel` closes it as the user's cancel would.
    class Open {
      public:
        Open(std::shared_ptr<DialogGate> gate, std::function<void()> cancel);
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;
        ~Open();

      private:
        std::shared_ptr<DialogGate> gate_;
        std::uint64_t id_;
    };
    // Only while the dialogs have not been ended (see `ended`).
    [[nodiscard]] Open open(std::function<void()> cancel) {
        return Open(shared_from_this(), std::move(cancel));
    }

    // The program is ending: cancels every open dialog, and no dialog opens from now on.
    void end_dialogs();
    // Whether a dialog may no longer open: its caller answers as if it had been cancelled.
    bool ended() const { return ended_; }
    bool dialog_open() const { return !open_.empty(); }

    // Runs `work` now, or once no dialog is open.
    void run_or_hold(std::function<void()> work);
    // From any thread: `work` on the GTK thread, once no dialog is open.
    void post(std::function<void()> work);
    // From any thread: `work` on the GTK thread, open dialog or not.
    void post_past(std::function<void()> work) { loop_->post(std::move(work)); }

    std::size_t held() const { return held_.size(); }

  private:
    std::shared_ptr<GtkMainLoop> loop_;
    std::map<std::uint64_t, std::function<void()>> open_;  // the cancel of each open dialog
    std::uint64_t next_id_ = 0;
    bool ended_ = false;
    std::vector<std::function<void()>> held_;
};

}  // namespace ky::platform
