#include "app/desktop/single_instance.h"

#include <cerrno>
#include <cmath>
#include <optional>

#include "core/log.h"
#include "core/thread.h"
#include "platform/instance_lock.h"
#include "platform/runtime_dir.h"
#include "platform/show_socket.h"

namespace ky::desktop {

struct SingleInstance::ShowEvent {
    std::filesystem::path lock_path;
    std::optional<platform::InstanceLock> lock;      // held by the first process only
    std::optional<platform::ShowReceiver> receiver;  // bound by the first process only
    std::optional<platform::ShowSender> sender;
};

SingleInstance::SingleInstance(const std::string& name, std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : real_clock()) {
    const auto folder = platform::private_runtime_dir();
    if (!folder) return;
    const auto show_path = *folder / (name + ".Show");
    const auto lock_path = *folder / (name + ".Instance");

    auto lock = platform::InstanceLock::try_acquire(lock_path);
    if (lock.outcome() == platform::InstanceLock::Outcome::failed) return;

    auto event = std::make_shared<ShowEvent>();
    event->lock_path = lock_path;
    event->sender = platform::ShowSender::open(show_path);
    if (lock.outcome() == platform::InstanceLock::Outcome::held_elsewhere) {
        first_ = false;
        if (event->sender) _event = std::move(event);
        return;
    }
    // Only the holder of the lock binds the socket, so a socket found at the path is a leftover.
    event->receiver = platform::ShowReceiver::bind(show_path);
    event->lock = std::move(lock);
    if (event->receiver && event->sender) _event = std::move(event);
}

void SingleInstance::show_existing() const {
    if (!_event) return;
    const auto attempts = std::lround(SHOW_RETRY_LIMIT / SHOW_RETRY_PAUSE);
    for (long attempt = 0;; ++attempt) {
        const int failure = _event->sender->signal();
        // Nothing bound yet, or only a socket an ended process left: the holder may still be
        // starting. Any other outcome is final.
        if (failure != ENOENT && failure != ECONNREFUSED) return;
        if (attempt == attempts || !platform::InstanceLock::is_held(_event->lock_path)) return;
        clock_->sleep(SHOW_RETRY_PAUSE);
    }
}

void SingleInstance::on_show_request(std::function<void()> callback) const {
    if (!_event || !_event->receiver) return;
    start_thread("single-instance", [event = _event, callback = std::move(callback)] {
        auto log = logger("desktop");
        for (;;) {
            event->receiver->wait();
            try {
                callback();
            } catch (const std::exception&) {
                log_exception(*log, spdlog::level::err, "Could not show the window",
                              std::current_exception());
            }
        }
    });
}

}  // namespace ky::desktop
