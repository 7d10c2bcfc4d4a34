#pragma once
// Fakes of the window's neighbours (tray icon, update client, opener) and a fixture whose WebDesk
// has them, its window the recording host, and its local time 2026-03-01 14:03:07.

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <thread>

#include "core/error.h"
#include "tests/desktop/log_capture.h"
#include "tests/support/threads.h"
#include "tests/webdesk/desk_fixture.h"

namespace ky::webdesk::testing {

using ky::testing::eventually;
using ky::testing::threads_named;

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}
inline int count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Records "make <icon file name> <labels>", "start", "notify <title> | <text>" and "stop"; start
// fails while `fail_start` is set. The menu's actions are kept for the test to click.
class FakeTray : public TrayIcon {
  public:
    FakeTray(std::shared_ptr<CallLog> calls, std::vector<desktop::TrayItem> items, std::function<void()> default_action,
             bool fail_start)
        : items(std::move(items)), default_action(std::move(default_action)), calls_(std::move(calls)),
          fail_start_(fail_start) {}
    void start(std::shared_ptr<platform::UiThread> form) override {
        calls_->add(form ? "start" : "start without a form");
        if (fail_start_) throw Error("No notification area.");
    }
    void notify(const std::string& title, const std::string& text) override {
        calls_->add("notify " + title + " | " + text);
    }
    void stop() override { calls_->add("stop"); }
    // Runs the labelled entry's action, as a click does.
    void click(const std::string& label) const {
        for (const auto& item : items)
            if (item.label == label) item.action();
    }

    const std::vector<desktop::TrayItem> items;
    const std::function<void()> default_action;

  private:
    std::shared_ptr<CallLog> calls_;
    bool fail_start_;
};

// The update client: scripted answers, every call counted; a check can be held at `check_gate`.
struct FakeUpdates {
    std::mutex mutex;
    std::optional<updates::Update> offered;
    std::string check_error;     // non-empty: the check throws it
    std::string download_error;  // non-empty: the download throws it
    std::string launch_error;    // non-empty: starting the installer throws it
    int progress_steps = 3;
    std::shared_ptr<Event> check_gate;  // set: the check waits for it
    std::atomic<int> checks{0};
    std::atomic<int> downloads{0};
    std::atomic<int> launches{0};
    std::atomic<bool> checking{false};
    std::string agent_seen;

    UpdateClient client(const std::shared_ptr<FakeUpdates>& self) {
        UpdateClient made;
        made.check = [self](const std::string&, const std::string&, const std::string& agent) {
            self->checking = true;
            if (self->check_gate) self->check_gate->wait();
            std::lock_guard lock(self->mutex);
            ++self->checks;
            self->agent_seen = agent;
            if (!self->check_error.empty()) throw Error(self->check_error);
            return self->offered;
        };
        made.download = [self](const updates::Update&, const std::string& agent,
                               std::function<void(std::int64_t, std::int64_t)> progress) {
            ++self->downloads;
            std::string error;
            int steps;
            {
                std::lock_guard lock(self->mutex);
                self->agent_seen = agent;
                error = self->download_error;
                steps = self->progress_steps;
            }
            for (int step = 1; step <= steps; ++step) progress(step * 100, steps * 100);
            if (!error.empty()) throw Error(error);
            return std::filesystem::path("/nonexistent/kestrelyn-setup.exe");
        };
        made.launch = [self](const std::filesystem::path&) {
            std::string error;
            {
                std::lock_guard lock(self->mutex);
                error = self->launch_error;
            }
            ++self->launches;
            if (!error.empty()) throw OsError(8, error);
        };
        return made;
    }
};

inline updates::Update release(const std::string& version) {
    return updates::Update{version, "https://download.tallowind.com/kestrelyn-" + version + ".exe",
                           std::string(64, 'a'), 4096, {"Faster copies", "Fixes"}};
}

// A transfer whose stop is recorded.
class RecordedStopTransfer : public Transfer {
  public:
    explicit RecordedStopTransfer(std::shared_ptr<CallLog> calls) : calls_(std::move(calls)) {}
    pull_engine::transfer_summary run() override { return {}; }
    void stop() override { calls_->add("transfer stop"); }
    void pause() override {}
    void resume() override {}
    std::vector<pull_engine::transfer_item> failed_items() const override { return {}; }

  private:
    std::shared_ptr<CallLog> calls_;
};

class WindowFixture : public DeskFixture {
  protected:
    WindowFixture() {
        local_time_ = std::tm{};
        local_time_.tm_year = 2026 - 1900;
        local_time_.tm_mon = 2;
        local_time_.tm_mday = 1;
        local_time_.tm_hour = 14;
        local_time_.tm_min = 3;
        local_time_.tm_sec = 7;
        ky::testing::LogCapture::attached().clear();
    }
    ~WindowFixture() override {
        for (const auto& desk : desks_) finish(desk);
    }

    // A desk over the fakes; the host's closing event runs its on_closing.
    std::shared_ptr<WebDesk> make_window_desk(bool demo = false, bool background = false) {
        auto desk = std::make_shared<WebDesk>(demo, background, window_fakes());
        desk->window = host_;
        host_->closing = [weak = std::weak_ptr<WebDesk>(desk)] {
            const auto self = weak.lock();
            return !self || self->on_closing();
        };
        desks_.push_back(desk);
        return desk;
    }

    // The neighbours of fakes, with the window's too: tray, update client, opener.
    Neighbours window_fakes() {
        Neighbours neighbours = fakes();
        neighbours.window_seams.make_tray = [this](const std::filesystem::path& icon,
                                                   std::vector<desktop::TrayItem> items,
                                                   std::function<void()> default_action) {
            std::string labels;
            for (const auto& item : items) labels += " " + item.label.value_or("-");
            tray_calls_->add("make " + icon.filename().string() + labels);
            auto made = std::make_shared<FakeTray>(tray_calls_, std::move(items), std::move(default_action),
                                                   tray_fails_);
            made_tray_ = made;
            return made;
        };
        neighbours.window_seams.desktop_notice = [this](const std::string& title, const std::string& text) {
            if (notice_fails_) throw Error("No notification service.");
            notices_->add(title + " | " + text);
        };
        neighbours.window_seams.updates = updates_->client(updates_);
        neighbours.get_log_path = [this] { return log_path_; };
        neighbours.window_seams.launch_uri = [this](const std::string& uri) {
            opened_->add(uri);
            if (open_fails_) throw Error("No application is registered for this.");
        };
        neighbours.window_seams.open_apple_devices_download = [this] {
            opened_->add("apple devices download");
            return true;
        };
        return neighbours;
    }

    // Waits until every thread that holds the desk (tray clicks, hides, checks, installs) has
    // returned; the caller holds one reference, the fixture another.
    static void settle(const std::shared_ptr<WebDesk>& desk) {
        ASSERT_TRUE(eventually([&] { return desk.use_count() <= 2; }));
    }

    // Ends the desk's threads: the pump sees _closing, and every thread that holds the desk
    // (tray clicks, hides, checks, installs) has returned.
    static void finish(const std::shared_ptr<WebDesk>& desk) {
        desk->_closing = true;
        ASSERT_TRUE(eventually([&] { return desk.use_count() <= 1; }));  // the fixture's own
    }

    // The "update" payloads of everything posted so far, in batch order.
    static std::vector<Value> update_events(WebDesk& desk) {
        std::vector<Value> found;
        for (const Value& pair : desk._take_batch())
            if (pair[0] == "update") found.push_back(pair[1]);
        return found;
    }

    static std::vector<std::string> log_lines() { return ky::testing::LogCapture::attached().lines(); }

    std::shared_ptr<CallLog> tray_calls_ = std::make_shared<CallLog>();
    std::shared_ptr<CallLog> opened_ = std::make_shared<CallLog>();
    std::shared_ptr<CallLog> notices_ = std::make_shared<CallLog>();  // desktop notices without the tray
    bool notice_fails_ = false;
    std::shared_ptr<FakeUpdates> updates_ = std::make_shared<FakeUpdates>();
    std::shared_ptr<FakeTray> made_tray_;
    bool tray_fails_ = false;
    std::atomic<bool> open_fails_{false};
    std::optional<std::filesystem::path> log_path_;
    std::vector<std::shared_ptr<WebDesk>> desks_;
};

}  // namespace ky::webdesk::testing
