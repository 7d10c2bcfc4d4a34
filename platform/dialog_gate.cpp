#include "platform/dialog_gate.h"

#include <utility>

namespace ky::platform {

DialogGate::Open::Open(std::shared_ptr<DialogGate> gate) : gate_(std::move(gate)) {
    ++gate_->open_;
}

DialogGate::Open::~Open() {
    if (--gate_->open_ > 0) return;
    // Released through the loop, so that none runs inside the caller that opened the dialog; one
    // that meets another dialog by then waits again.
    for (auto& work : std::exchange(gate_->held_, {})) gate_->post(std::move(work));
}

void DialogGate::run_or_hold(std::function<void()> work) {
    if (open_ > 0) {
        held_.push_back(std::move(work));
        return;
    }
    work();
}

void DialogGate::post(std::function<void()> work) {
    loop_->post([gate = shared_from_this(), work = std::move(work)]() mutable { gate->run_or_hold(std::move(work)); });
}

}  // namespace ky::platform
