#pragma once
// Fakes of the application object's neighbours: a device watch that publishes scripted records
// on its own thread "device-watch", thumbs that record their calls, a window host that records
// the scripts it runs (and can be told to fail), and a clock whose waits are a millisecond long.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "tests/support/threads.h"
#include "webdesk/neighbours.h"

namespace ky::webdesk::testing {

// Calls as lines ("hold 0000-AB USB"), for the fakes that record them.
class CallLog {
  public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class FakeWatch : public Watch {
  public:
    FakeWatch(WatchCallback callback, std::shared_ptr<CallLog> calls)
        : callback_(std::move(callback)), calls_(std::move(calls)) {
        thread_ = start_joinable_thread("device-watch", [this] { deliver(); });
    }
    ~FakeWatch() override {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    void start() override { calls_->add("start"); }
    void stop() override { calls_->add("stop"); }
    void hold(const std::string& serial, const std::string& transport) override {
        calls_->add("hold " + serial + " " + transport);
    }
    void release() override { calls_->add("release"); }
    void refresh() override { calls_->add("refresh"); }

    // Hands the record to the callback on the watch's thread and returns once it was handled.
    void publish(const Value& record) {
        std::unique_lock lock(mutex_);
        queue_.push_back(record);
        ++published_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return handled_ == published_; });
    }

  private:
    void deliver() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return ended_ || !queue_.empty(); });
            if (queue_.empty()) return;
            const Value record = queue_.front();
            queue_.pop_front();
            lock.unlock();
            callback_(record);
            lock.lock();
            ++handled_;
            changed_.notify_all();
        }
    }

    WatchCallback callback_;
    std::shared_ptr<CallLog> calls_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Value> queue_;
    int published_ = 0;
    int handled_ = 0;
    bool ended_ = false;
    std::jthread thread_;  // last: joined before the fields it uses go
};

class RecordingThumbs : public Thumbs {
  public:
    RecordingThumbs(ThumbReady on_ready, std::shared_ptr<CallLog> calls)
        : on_ready(std::move(on_ready)), calls_(std::move(calls)) {}

    void set_library(const DeviceTarget& device, const Library& items, std::uint64_t library) override {
        this->library = library;
        calls_->add("set_library " + device.first + " " + device.second + " " + std::to_string(items.size()));
        if (during_set_library) during_set_library();
        if (fail_set_library) throw std::runtime_error("The thumbnail cache is gone.");
    }
    void clear() override { calls_->add("clear"); }
    std::vector<std::int64_t> want(const Value& ids, int size) override {
        calls_->add("want " + ids.dump() + " " + std::to_string(size));
        return {};
    }
    // Records "cached_item <serial> <path> <size>" and answers the thumbnail made for that path.
    std::optional<std::filesystem::path> cached_item(const std::string& serial, const MediaItem& item,
                                                     int size) override {
        calls_->add("cached_item " + serial + " " + item.path() + " " + std::to_string(size));
        std::lock_guard lock(mutex_);
        const auto found = made_.find(item.path());
        if (found == made_.end()) return std::nullopt;
        return found->second;
    }
    // Records "ensure <id> <size> <timeout>" and answers `ensure_answer`, which from then on is
    // the cached thumbnail of the phone path `ensure_makes`.
    std::optional<std::filesystem::path> ensure(std::int64_t item_id, int size, double timeout) override {
        calls_->add("ensure " + std::to_string(item_id) + " " + std::to_string(size) + " " +
                    Value(timeout).dump());
        if (ensure_answer && !ensure_makes.empty()) make(ensure_makes, *ensure_answer);
        return ensure_answer;
    }
    void stop() override { calls_->add("stop"); }
    // The thumbnail of the picture at this phone path is cached at `file`.
    void make(const std::string& phone_path, const std::filesystem::path& file) {
        std::lock_guard lock(mutex_);
        made_[phone_path] = file;
    }

    const ThumbReady on_ready;
    std::atomic<bool> fail_set_library{false};
    std::function<void()> during_set_library;  // set before a scan, run on its thread
    std::atomic<std::uint64_t> library{0};  // of the last set_library
    std::optional<std::filesystem::path> ensure_answer;  // set before the call
    std::string ensure_makes;                            // set before the call

  private:
    std::shared_ptr<CallLog> calls_;
    std::mutex mutex_;
    std::map<std::string, std::filesystem::path> made_;  // phone path to its cached thumbnail
};

// Records every script; fails while `failing` is set, and as a page that has gone while
// `going` is set (which then sets `gone`, as the window does once it hears of the end).
class RecordingHost : public WindowHost {
  public:
    void run_script(const std::string& script) override {
        std::lock_guard lock(mutex_);
        ++attempts_;
        changed_.notify_all();
        if (failing) throw std::runtime_error("The page is reloading.");
        if (going || gone) {
            gone = true;
            throw platform::PageGone("The page is gone.");
        }
        scripts_.push_back(script);
    }
    bool page_gone() override { return gone; }
    void reload_page() override { window_ops.add("reload page"); }
    void tell(const std::string& title, const std::string& message) override {
        window_ops.add("tell " + title + " | " + message);
    }

    // Records "folder_dialog <initial>" and answers `dialog_answer`.
    std::vector<std::string> folder_dialog(const std::string& initial) override {
        window_calls.add("folder_dialog " + initial);
        std::lock_guard lock(mutex_);
        return dialog_answer;
    }
    // The window's own operations, recorded in `window_ops` ("show", "hide", "destroy", ...).
    // destroy runs `closing` first, as the real host does, and destroys only when it answers true;
    // confirm records the question and answers `confirm_answer`; a question that no longer applies
    // (`still_asked` false) never opens, and answers no. With `confirm_stays_open`, the question
    // stays as a person who does not answer leaves it, until it no longer applies: it then goes,
    // recorded as "question gone", and answers no.
    void style_title_bar(bool dark) override {
        window_calls.add(dark ? "style dark" : "style light");
        window_ops.add(dark ? "style dark" : "style light");
    }
    void show() override { window_ops.add("show"); }
    void restore() override { window_ops.add("restore"); }
    void hide() override { window_ops.add("hide"); }
    void destroy() override {
        window_ops.add("destroy asked");
        if (!closing || closing()) window_ops.add("destroy");
    }
    bool confirm(const std::string& title, const std::string& message,
                 std::function<bool()> still_asked) override {
        if (!still_asked()) return false;
        window_ops.add("confirm " + title + " | " + message);
        if (!confirm_stays_open) return confirm_answer;
        if (!ky::testing::eventually([&] { return !still_asked(); }, ky::testing::HANG_GUARD))
            return confirm_answer;
        window_ops.add("question gone");
        return false;
    }
    std::shared_ptr<platform::UiThread> ui_thread() override { return ui_thread_; }

    CallLog window_ops;
    std::function<bool()> closing;
    std::atomic<bool> confirm_answer{true};
    std::atomic<bool> confirm_stays_open{false};

    std::vector<std::string> scripts() const {
        std::lock_guard lock(mutex_);
        return scripts_;
    }
    // The batch of each script that ran.
    std::vector<Value> batches() const {
        static const std::string head = "window.KY && KY.receive(";
        std::vector<Value> batches;
        for (const std::string& script : scripts())
            batches.push_back(Value::parse(script.substr(head.size(), script.size() - head.size() - 1)));
        return batches;
    }
    // Waits (at most 10 s) until `count` scripts were attempted.
    bool wait_attempts(int count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return attempts_ >= count; });
    }

    std::atomic<bool> failing{false};
    std::atomic<bool> going{false};
    std::atomic<bool> gone{false};
    std::vector<std::string> dialog_answer;  // set before the dialog opens
    CallLog window_calls;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> scripts_;
    int attempts_ = 0;

    // Runs the work at once on the caller's thread.
    class InlineUiThread : public platform::UiThread {
      public:
        void invoke(std::function<void()> work) override { work(); }
        void post(std::function<void()> work) override { work(); }
    };
    std::shared_ptr<platform::UiThread> ui_thread_ = std::make_shared<InlineUiThread>();
};

// Virtual monotonic time that moves only when told; waits last at most a millisecond of real
// time, and every sleep is counted so tests can wait for whole pump cycles.
class FastClock : public EventClock {
  public:
    double monotonic() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep(double) const override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(mutex_);
        ++sleeps_;
        changed_.notify_all();
    }
    bool wait(const Event& event, double seconds) const override {
        return event.wait(std::min(seconds, 0.001));
    }

    void advance(double seconds) {
        std::lock_guard lock(mutex_);
        now_ += seconds;
    }
    int sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    // Waits (at most 10 s) until `count` more sleeps than `from` were counted.
    bool wait_sleeps(int from, int count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_ >= from + count; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    double now_ = 1000;
    mutable int sleeps_ = 0;
};

}  // namespace ky::webdesk::testing
