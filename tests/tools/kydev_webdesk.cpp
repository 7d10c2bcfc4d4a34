#include "tests/tools/kydev_webdesk.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "webdesk/web_desk.h"

namespace kydev {
namespace {

namespace fs = std::filesystem;
using ky::webdesk::Value;

// How the flow ended, once it has.
class Outcome {
  public:
    void set(int status) {
        std::lock_guard lock(mutex_);
        if (!status_) status_ = status;
        changed_.notify_all();
    }
    std::optional<int> wait(double seconds) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return status_.has_value(); });
        return status_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<int> status_;
};

// Prints every pair of every batch and watches for the end of the flow.
class PrintingWindow : public ky::webdesk::WindowHost {
  public:
    PrintingWindow(std::string until, std::shared_ptr<Outcome> outcome)
        : until_(std::move(until)), outcome_(std::move(outcome)) {}

    void run_script(const std::string& script) override {
        static const std::string head = "window.KY && KY.receive(";
        const Value batch = Value::parse(script.substr(head.size(), script.size() - head.size() - 1));
        for (const Value& pair : batch) {
            std::printf("%s\n", pair.dump(-1, ' ', true, Value::error_handler_t::replace).c_str());
            if (pair[0] != "phase") continue;
            const std::string phase = pair[1].value("phase", "");
            if (phase == until_) outcome_->set(0);
            if (phase == "idle" && pair[1].contains("error")) outcome_->set(1);
        }
        std::fflush(stdout);
    }
    // No dialog here: every choice is cancelled, and there is no title bar to colour.
    std::vector<std::string> folder_dialog(const std::string&) override { return {}; }
    void style_title_bar(bool) override {}
    // There is no window to show, hide, close or colour; nothing here asks the user.
    void show() override {}
    void restore() override {}
    void hide() override {}
    void destroy() override {}
    bool confirm(const std::string&, const std::string&) override { return false; }
    std::shared_ptr<ky::platform::UiThread> ui_thread() override { return nullptr; }

  private:
    const std::string until_;
    const std::shared_ptr<Outcome> outcome_;
};

}  // namespace

int run_webdesk_flow(const WebdeskFlow& flow) {
    // The application's data lives in a new temporary folder, never in the user's own.
    std::string pattern = (fs::temp_directory_path() / "kydev-webdesk-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("kydev: mkdtemp");
        return 1;
    }
    const fs::path app_data = pattern;
    int status = 2;
    {
        ky::webdesk::Neighbours neighbours;
        neighbours.app_data = app_data;
        auto outcome = std::make_shared<Outcome>();
        auto desk = std::make_shared<ky::webdesk::WebDesk>(false, false, std::move(neighbours));
        desk->settings.set("dest", flow.dest);
        desk->window = std::make_shared<PrintingWindow>(flow.until, outcome);
        // What the window's ready handler starts outside demo mode.
        desk->start_pump();
        desk->monitor->start();
        status = outcome->wait(flow.timeout).value_or(2);
        // One more cycle, so the target event's batch is out in full.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        desk->_closing = true;
    }
    std::error_code ignored;
    fs::remove_all(app_data, ignored);
    std::fflush(stdout);
    std::fflush(stderr);
    // Background threads may still run: end without running static destructors under them.
    std::_Exit(status);
}

}  // namespace kydev
