#include "platform/dialog_gate.h"

#include <utility>

namespace ky::platform {

DialogGate::Open::Open(std::shared_ptr<DialogGate> gate, std::function<void()> cancel)
    : gate_(std::move(gate)), id_(gate_->next_id_++) {
    gate_->open_.emplace(id_, std::move(cancel));
}

DialogGate::Open::~Open() {
    gate_->open_.erase(id_);
    if (gate_->dialog_open()) return;
    // Released through the loop, so that none runs inside the caller that opened the dialog; one
    // that meets another dialog by then waits again.
    for (auto& work : std::exchange(gate_->held_, {})) gate_->post(std::move(work));
}

void DialogGate::end_dialogs() {
    ended_ = true;
    // A cancel only ends its dialog's loop, which returns once this call is over; the copy is
    // taken in case a dialog's own handlers close another meanwhile.
    std::vector<std::function<void()>> cancels;
    for (const auto& [id, cancel] : open_) cancels.push_back(cancel);
    for (const auto& cancel : cancels) cancel();
}

void DialogGate::run_or_hold(std::function<void()> work) {
    if (dialog_open()) {
        held_.push_back(std::move(work));
        return;
    }
    work();
}

void DialogGate::post(std::function<void()> work) {
    loop_->post([gate = shared_from_this(), work = std::move(work)]() mutable {
        gate->run_or_hold(std::move(work));
    });
}

}  // namespace ky::platform
