#pragma once
// The running transfer's controller, shared by the window and the coordinator thread that builds
// it: the coordinator publishes the controller here while the window's Stop and Pause read it and
// the end of the run clears it. The cell lives on the heap, so the coordinator holds a copy of
// this handle and never the window.

#include <atomic>
#include <memory>
#include <utility>

#include "classic/classic_services.h"

namespace ky::classic {

// Copies share one cell. Every operation is safe from any thread.
class ControllerSlot {
  public:
    std::shared_ptr<TransferControl> load() const { return cell_->load(); }
    // A handle: storing changes the shared cell, not the handle.
    void store(std::shared_ptr<TransferControl> controller) const { cell_->store(std::move(controller)); }

  private:
    std::shared_ptr<std::atomic<std::shared_ptr<TransferControl>>> cell_ =
        std::make_shared<std::atomic<std::shared_ptr<TransferControl>>>();
};

}  // namespace ky::classic
