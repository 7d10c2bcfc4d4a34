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

// Follows the page events and decides when the flow ends, and when the page would start a
// transfer. Fed on the pump thread; waited on by the main thread.
class Flow {
  public:
    explicit Flow(WebdeskFlow flow) : flow_(std::move(flow)) {}

    void seen(const Value& pair) {
        std::lock_guard lock(mutex_);
        const std::string kind = pair[0];
        if (kind == "library_ready") library_ = true;
        if (kind == "saved" && library_ && !flow_.automatic) {
            if (flow_.until == "saved") end(0);
            if (flow_.until == "done" && !transfer_asked_) {
                transfer_asked_ = want_transfer_ = true;
                changed_.notify_all();
            }
        }
        if (kind != "phase") return;
        const Value& payload = pair[1];
        const std::string phase = payload.value("phase", "");
        if (after_done_) end(*after_done_);
        if (phase == "idle" && payload.contains("error")) end(1);
        if (!flow_.automatic && flow_.until == "library" && phase == "library") end(0);
        if (phase == "done") {
            const int status = succeeded(payload["result"]) ? 0 : 1;
            if (flow_.automatic && flow_.background) {
                after_done_ = status;
            } else if (flow_.automatic || flow_.until == "done") {
                end(status);
            }
        }
    }

    // Waits for the end or for the moment to start the transfer: answers the status at the end,
    // or none when the transfer is to start now. The status is 2 when the time ran out.
    std::optional<int> wait(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return status_ || want_transfer_; })) return 2;
        if (status_) return status_;
        want_transfer_ = false;
        return std::nullopt;
    }

  private:
    // Every item is on the PC and nothing went wrong.
    static bool succeeded(const Value& result) {
        return result.is_object() && result.value("errors", Value::array()).empty() &&
               result.value("copied", 0) + result.value("skipped", 0) == result.value("total", -1);
    }
    void end(int status) {
        if (!status_) status_ = status;
        changed_.notify_all();
    }

    const WebdeskFlow flow_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool library_ = false;
    bool transfer_asked_ = false;
    bool want_transfer_ = false;
    std::optional<int> after_done_;
    std::optional<int> status_;
};

// Prints every pair of every batch and hands it to the flow.
class PrintingWindow : public ky::webdesk::WindowHost {
  public:
    explicit PrintingWindow(std::shared_ptr<Flow> flow) : flow_(std::move(flow)) {}

    void run_script(const std::string& script) override {
        static const std::string head = "window.KY && KY.receive(";
        const Value batch = Value::parse(script.substr(head.size(), script.size() - head.size() - 1));
        for (const Value& pair : batch) {
            std::printf("%s\n", pair.dump(-1, ' ', true, Value::error_handler_t::replace).c_str());
            std::fflush(stdout);
            flow_->seen(pair);
        }
    }
    // No dialog here: every choice is cancelled, and there is no title bar to colour.
    // Printing never ends as a web page can.
    bool page_gone() override { return false; }
    void reload_page() override {}
    void tell(const std::string&, const std::string&) override {}
    std::vector<std::string> folder_dialog(const std::string&) override { return {}; }
    void style_title_bar(bool) override {}
    // There is no window to show, hide, close or colour; nothing here asks the user.
    void show() override {}
    void restore() override {}
    void hide() override {}
    void destroy() override {}
    bool confirm(const std::string&, const std::string&, std::function<bool()>) override { return false; }
    std::shared_ptr<ky::platform::UiThread> ui_thread() override { return nullptr; }

  private:
    const std::shared_ptr<Flow> flow_;
};

// What the page does with the library: ask for every item.
int start_every_item(ky::webdesk::WebDesk& desk) {
    Value ids = Value::array();
    const Value library = desk.library_payload();
    for (const Value& row : library["items"]) ids.push_back(row[0]);
    const Value answer = desk.start_transfer(ids);
    if (answer.value("ok", false)) return 0;
    std::fprintf(stderr, "kydev: %s\n", answer.value("message", std::string("refused")).c_str());
    return 1;
}

int drive(ky::webdesk::WebDesk& desk, Flow& flow, double timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                   std::chrono::duration<double>(timeout));
    while (true) {
        if (const std::optional<int> status = flow.wait(deadline)) return *status;
        if (const int refused = start_every_item(desk)) return refused;
    }
}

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
        auto follower = std::make_shared<Flow>(flow);
        auto desk = std::make_shared<ky::webdesk::WebDesk>(false, flow.background, std::move(neighbours));
        desk->settings.set("dest", flow.dest);
        if (flow.automatic) desk->settings.set("auto_backup", Value{{flow.serial, "iPhone"}});
        desk->window = std::make_shared<PrintingWindow>(follower);
        // What the window's ready handler starts outside demo mode (the timer and the tray aside).
        desk->start_pump();
        desk->monitor->start();
        status = drive(*desk, *follower, flow.timeout);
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
