#pragma once
// A classic window whose transfers run against fakes: a controller driven by latches, coordinator
// threads that can be held before they begin, recorded error boxes and a count of the
// "transfer_done" events the window handled.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/event.h"
#include "core/thread.h"
#include "tests/classic/window_fixture.h"

namespace ky::classic::testing {

// What one fake run saw and does. run() returns `summary` (stopped once stop() came), after
// `release` when `hold` is set; `failed` is what failed_items() answers.
struct FakeRun {
    explicit FakeRun(pull_engine::TransferOptions given) : options(std::move(given)) {}

    std::vector<std::string> calls() const {
        const std::lock_guard<std::mutex> guard(mutex);
        return called;
    }
    void record(std::string call) {
        const std::lock_guard<std::mutex> guard(mutex);
        called.push_back(std::move(call));
    }

    pull_engine::TransferOptions options;
    bool hold = false;
    Event running;  // run() has begun
    Event release;  // a held run() may return
    transfer_summary summary;
    std::vector<transfer_item> failed;
    // Runs inside run() before it returns, on the coordinator thread: the engine's callbacks.
    std::function<void(FakeRun&)> during_run;

    mutable std::mutex mutex;
    std::vector<std::string> called;
    bool stopped = false;
};

// The controller the window holds: a thin handle on a FakeRun the test keeps.
class FakeController final : public TransferControl {
  public:
    explicit FakeController(std::shared_ptr<FakeRun> run) : run_(std::move(run)) {}
    transfer_summary run() override {
        run_->record("run");
        run_->running.set();
        if (run_->during_run) run_->during_run(*run_);
        if (run_->hold) run_->release.wait();
        const std::lock_guard<std::mutex> guard(run_->mutex);
        transfer_summary result = run_->summary;
        result.stopped = result.stopped || run_->stopped;
        return result;
    }
    void stop() override {
        run_->record("stop");
        {
            const std::lock_guard<std::mutex> guard(run_->mutex);
            run_->stopped = true;
        }
        run_->release.set();
    }
    void pause() override { run_->record("pause"); }
    void resume() override { run_->record("resume"); }
    std::vector<transfer_item> failed_items() const override { return run_->failed; }

  private:
    std::shared_ptr<FakeRun> run_;
};

// The controller factory: every run it makes is kept; `prepare` sets each up before it is handed
// out.
class FakeControllers {
  public:
    ControllerFactory factory() {
        return [this](pull_engine::TransferOptions options) -> std::unique_ptr<TransferControl> {
            auto run = std::make_shared<FakeRun>(std::move(options));
            if (prepare) prepare(*run);
            const std::lock_guard<std::mutex> guard(mutex_);
            made_.push_back(run);
            return std::make_unique<FakeController>(run);
        };
    }
    std::vector<std::shared_ptr<FakeRun>> made() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return made_;
    }
    void release_all() {
        for (const auto& run : made()) run->release.set();
    }

    std::function<void(FakeRun&)> prepare;

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeRun>> made_;
};

// The window's thread starter: threads start at once, or, while `hold` is set, wait until
// start_held(). Every thread is joined with the object.
class TestThreads {
  public:
    ~TestThreads() { join(); }

    std::function<void(std::string, std::function<void()>)> starter() {
        return [this](std::string name, std::function<void()> body) {
            const std::lock_guard<std::mutex> guard(mutex_);
            names_.push_back(name);
            if (hold)
                held_.emplace_back(std::move(name), std::move(body));
            else
                running_.push_back(start_joinable_thread(std::move(name), std::move(body)));
        };
    }
    void start_held() {
        const std::lock_guard<std::mutex> guard(mutex_);
        for (auto& [name, body] : held_) running_.push_back(start_joinable_thread(name, std::move(body)));
        held_.clear();
    }
    // Forgets the held threads without running them.
    void drop_held() {
        const std::lock_guard<std::mutex> guard(mutex_);
        held_.clear();
    }
    void forget_names() {
        const std::lock_guard<std::mutex> guard(mutex_);
        names_.clear();
    }
    std::vector<std::string> names() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return names_;
    }
    void join() {
        std::vector<std::jthread> running;
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            running.swap(running_);
        }
        running.clear();
    }

    bool hold = false;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
    std::vector<std::pair<std::string, std::function<void()>>> held_;
    std::vector<std::jthread> running_;
};

// A monotonic clock that moves only when the test moves it, whose waits end only with their
// event: a ticking thread never ticks, so the window shows only what the engine's reports post.
class HeldClock final : public EventClock {
  public:
    double monotonic() const override {
        const std::lock_guard<std::mutex> guard(mutex_);
        return now_;
    }
    void sleep(double) const override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
    bool wait(const Event& event, double) const override {
        while (!event.wait(60.0)) {
        }
        return true;
    }
    void advance(double seconds) {
        const std::lock_guard<std::mutex> guard(mutex_);
        now_ += seconds;
    }

  private:
    mutable std::mutex mutex_;
    double now_ = 1000.0;
};

// The window, counting the "transfer_done" events it handled and keeping the last.
class TransferWindow : public AppWindow {
  public:
    using AppWindow::AppWindow;
    void _handle_event(const WindowEvent& event) override {
        AppWindow::_handle_event(event);
        if (const auto* done = std::get_if<window_events::TransferDone>(&event)) {
            ++transfers_done;
            last_done = *done;
        }
    }
    int transfers_done = 0;
    std::optional<window_events::TransferDone> last_done;
};

// A situation of the window in which a start must do nothing: what makes it, by name.
struct Situation {
    const char* name;
    std::function<void(AppWindow&)> make;
};

// The situations in which no run may start, whatever was chosen.
inline std::vector<Situation> no_start_situations() {
    return {
        {"busy", [](AppWindow& w) { w._state = "copying"; }},
        {"closing", [](AppWindow& w) { w._closing = true; }},
        {"phone unavailable", [](AppWindow& w) { w._device_unavailable = true; }},
    };
}

// Undoes what the situations make.
inline void ready_to_start(AppWindow& window) {
    window._state = "idle";
    window._closing = false;
    window._device_unavailable = false;
}

struct ErrorBox {
    std::string title, message;
    bool operator==(const ErrorBox&) const = default;
};

class TransferFixture : public WindowFixture {
  protected:
    static constexpr const char* udid = "00008030-001A2B3C4D5E6F70";

    ~TransferFixture() override {
        // Nothing the test left waiting may keep a thread from ending.
        controllers.release_all();
        threads.drop_held();
        threads.join();
    }

    ClassicServices transfer_services() {
        ClassicServices made = services();
        made.make_controller = controllers.factory();
        made.start_thread = threads.starter();
        made.show_error = [this](tk::Interpreter&, const std::string& title, const std::string& message) {
            boxes.push_back({title, message});
        };
        return made;
    }

    // A scanned phone with two chosen files and a destination that does not exist yet.
    void scanned(AppWindow& window) {
        dcim_scan::DeviceInfo info;
        info.UDID = udid;
        info.ConnectionType = "USB";
        window.last_device_info = info;
        window.last_scan_items = {{"/DCIM/100APPLE/IMG_0001.JPG", 10}, {"/DCIM/100APPLE/IMG_0002.HEIC", 20}};
        window.dest_var->set(dest().string());
    }

    std::filesystem::path dest() const { return data.path() / "Backup" / "iPhone"; }

    // Pumps the window until it has handled `count` "transfer_done" events in all.
    static bool wait_done(TransferWindow& window, int count = 1) {
        return ky::testing::pump_until(window.interp(), [&] { return window.transfers_done >= count; });
    }

    // Pumps until every queued event has been handled (Activity lines included).
    static bool drain(AppWindow& window) {
        return ky::testing::pump_until(window.interp(), [&] { return window._events->queued() == 0; });
    }

    // The Activity lines carrying `tag`, without their time stamps.
    static std::vector<std::string> log_lines(AppWindow& window, const std::string& tag) {
        std::vector<std::string> lines;
        const std::vector<tk::Obj> ranges =
            window.interp().call({window.log, "tag", "ranges", tag}).elements();
        // Neighbouring lines of one tag come back as one range.
        for (std::size_t i = 0; i + 1 < ranges.size(); i += 2) {
            std::istringstream text(
                window.interp().call({window.log, "get", ranges[i], ranges[i + 1]}).text());
            for (std::string line; std::getline(text, line);)
                lines.push_back(line.substr(line.find("  ") + 2));
        }
        return lines;
    }

    // The receipts in the destination.
    std::vector<std::filesystem::path> receipts() const {
        std::vector<std::filesystem::path> found;
        std::error_code missing;
        for (const auto& entry : std::filesystem::directory_iterator(dest(), missing))
            if (entry.path().filename().string().starts_with("transfer_")) found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }

    FakeControllers controllers;
    TestThreads threads;
    std::vector<ErrorBox> boxes;
    ky::testing::TempDir data;
};

}  // namespace ky::classic::testing
