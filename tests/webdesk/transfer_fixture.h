#pragma once
// A WebDesk over fakes (desk_fixture.h) plus fakes of the transfer's neighbours: a controller whose
// run the test scripts, a receipt that records and can fail, a keep-awake scope that notes the
// thread it is entered and left on (and can hold the coordinator there), and a tray that records.
// Without a pump, the test takes the page's events itself.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "app/data_paths.h"
#include "core/error.h"
#include "core/thread.h"
#include "tests/webdesk/checkpoint_rows.h"
#include "tests/webdesk/desk_fixture.h"

namespace ky::webdesk::testing {

// The engine's records, built field by field.
inline pull_engine::worker_status worker(std::string status, std::string last_file) {
    pull_engine::worker_status made;
    made.status = std::move(status);
    made.last_file = std::move(last_file);
    return made;
}
inline pull_engine::saved_file_result saved_file(std::string remote, std::string local, std::int64_t bytes) {
    pull_engine::saved_file_result made;
    made.remote_path = std::move(remote);
    made.local_path = std::move(local);
    made.bytes = bytes;
    return made;
}
inline pull_engine::transfer_summary summary(std::int64_t copied, std::int64_t skipped, std::int64_t failed,
                                             bool stopped, std::int64_t total,
                                             std::vector<std::string> errors = {}) {
    pull_engine::transfer_summary made;
    made.copied = copied;
    made.skipped = skipped;
    made.failed = failed;
    made.stopped = stopped;
    made.errors = std::move(errors);
    made.total = total;
    return made;
}

class FakeTransfer : public Transfer {
  public:
    using Body = std::function<pull_engine::transfer_summary(FakeTransfer& transfer)>;
    FakeTransfer(pull_engine::TransferOptions options, Body body) : options(std::move(options)), body_(std::move(body)) {}

    // Without a body: waits until stopped (at most 10 s), as a run whose workers are busy.
    pull_engine::transfer_summary run() override {
        calls.add("run");
        if (body_) return body_(*this);
        stopped_.wait(10.0);
        return summary(0, 0, 0, stopped_.is_set(), static_cast<std::int64_t>(options.items.size()));
    }
    void stop() override {
        calls.add("stop");
        stopped_.set();
        hold_point("stop", HoldAt::after_acting);
    }
    void pause() override {
        hold_point("pause", HoldAt::before_acting);
        calls.add("pause");
        hold_point("pause", HoldAt::after_acting);
    }
    void resume() override {
        hold_point("resume", HoldAt::before_acting);
        calls.add("resume");
        hold_point("resume", HoldAt::after_acting);
    }
    enum class HoldAt { after_acting, before_acting };
    // The next call of this name ("stop", "pause" or "resume") acts, then stays inside the
    // controller until let_go(): the control of the desk that made it is held between its change
    // of the phase and its return, while other threads go on. Held before acting (pause and
    // resume), the call has changed the phase but not yet reached the engine.
    void hold_next(const std::string& call, HoldAt at = HoldAt::after_acting) {
        std::lock_guard lock(hold_mutex_);
        held_call_ = call;
        held_at_ = at;
    }
    // Waits until the held call has come (at most 10 s).
    bool wait_held() const { return held_.wait(10.0); }
    void let_go() { let_go_.set(); }
    std::vector<pull_engine::transfer_item> failed_items() const override { return failed; }
    pull_engine::live_progress figures_now() const override {
        std::lock_guard lock(figures_mutex_);
        return figures_;
    }
    // What figures_now() answers from now on.
    void set_figures(const pull_engine::live_progress& figures) {
        std::lock_guard lock(figures_mutex_);
        figures_ = figures;
    }
    bool was_stopped() const { return stopped_.is_set(); }

    const pull_engine::TransferOptions options;
    CallLog calls;
    std::vector<pull_engine::transfer_item> failed;

  private:
    void hold_point(const std::string& call, HoldAt at) {
        {
            std::lock_guard lock(hold_mutex_);
            if (held_call_ != call || held_at_ != at) return;
            held_call_.clear();
        }
        held_.set();
        let_go_.wait(10.0);
    }

    Body body_;
    Event stopped_;
    std::mutex hold_mutex_;
    std::string held_call_;  // under hold_mutex_
    HoldAt held_at_ = HoldAt::after_acting;  // under hold_mutex_
    Event held_;
    Event let_go_;
    mutable std::mutex figures_mutex_;
    pull_engine::live_progress figures_;
};

class FakeReceipt : public Receipt {
  public:
    FakeReceipt(std::filesystem::path path, std::optional<std::string> close_error, std::shared_ptr<CallLog> calls)
        : path_(std::move(path)), close_error_(std::move(close_error)), calls_(std::move(calls)) {}
    pull_engine::ManifestWriter writer() override {
        return [calls = calls_, rows = rows_](const std::string& remote, const std::string&, std::int64_t,
                                              bool ok, int, const std::optional<std::string>&) {
            calls->add("row " + remote + (ok ? " ok" : " failed"));
            ++*rows;
        };
    }
    void close() override {
        calls_->add("close receipt");
        if (close_error_) throw Error(*close_error_);
    }
    std::int64_t rows() const override { return *rows_; }

  private:
    std::filesystem::path path_;
    std::optional<std::string> close_error_;
    std::shared_ptr<CallLog> calls_;
    std::shared_ptr<std::atomic<std::int64_t>> rows_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

class RecordingTray : public TrayIcon {
  public:
    void start(std::shared_ptr<platform::UiThread>) override {}
    void stop() override {}
    void notify(const std::string& title, const std::string& text) override { calls.add(title + " | " + text); }
    CallLog calls;
};

// A library item as the test describes it.
struct Item {
    std::int64_t id;
    std::string path;
    std::int64_t size;
};

class TransferFixture : public DeskFixture {
  protected:
    // The serial of the phone whose library show_library shows.
    static constexpr const char* LIBRARY_PHONE = "00008030-001A2B3C4D5E6F70";

    std::shared_ptr<WebDesk> make_transfer_desk(bool background = false) {
        Neighbours neighbours = fakes();
        neighbours.make_transfer = [this](pull_engine::TransferOptions options) -> std::shared_ptr<Transfer> {
            if (refuse_with) throw Error(*refuse_with);
            auto made = std::make_shared<FakeTransfer>(std::move(options), body);
            std::lock_guard lock(mutex_);
            transfers_.push_back(made);
            return made;
        };
        neighbours.make_receipt = [this](const std::filesystem::path& path) -> std::unique_ptr<Receipt> {
            receipt_paths.add(path.string());
            std::ofstream(path) << "header\n";
            return std::make_unique<FakeReceipt>(path, receipt_close_error, calls_);
        };
        neighbours.keep_awake = [this]() -> std::shared_ptr<void> {
            awake_calls.add("enter " + current_thread_name());
            if (hold_in_keep_awake) {
                in_keep_awake.set();
                leave_keep_awake.wait(10.0);
            }
            return std::shared_ptr<void>(nullptr, [this](void*) { awake_calls.add("leave " + current_thread_name()); });
        };
        if (desk_clock) neighbours.clock = desk_clock;
        auto desk = std::make_shared<WebDesk>(false, background, std::move(neighbours));
        desk->window = host_;
        return desk;
    }

    // Shows a library of `items` from a ready phone, with `dest` as the destination.
    void show_library(WebDesk& desk, const std::vector<Item>& items, const std::string& dest, std::string name = "Anna's iPhone") {
        std::lock_guard lock(desk._lock);
        for (const Item& item : items) {
            desk.library.emplace(item.id, MediaItem(item.path, item.size));
            desk._path_ids[item.path] = item.id;
        }
        desk.library_device = LibraryDevice{LIBRARY_PHONE, "USB", std::move(name)};
        desk.device = Value{{"state", "ready"}};
        desk.phase = "library";
        desk.settings.set("dest", dest);
    }

    // A copy of `item` saved in `dest` by an earlier run: its file, of the item's size, and its row
    // in the destination's checkpoint, for the phone of show_library.
    static void record_saved_copy(const std::string& dest, const Item& item) {
        const std::filesystem::path state = data_paths::state_dir(dest);
        if (!std::filesystem::exists(state / "checkpoint.sqlite3")) make_checkpoint(state);
        const std::string name = std::filesystem::path(item.path).filename().string();
        std::ofstream(std::filesystem::path(dest) / name) << std::string(static_cast<std::size_t>(item.size), 'x');
        add_checkpoint_row(state, LIBRARY_PHONE, item.path, item.size, "[" + checkpoint_output(name, item.size) + "]");
    }

    // Every event the desk posts from now on lands here, as [kind, payload] pairs.
    Value take_events(WebDesk& desk) {
        for (Value& pair : desk._take_batch()) events_.push_back(std::move(pair));
        return events_;
    }
    // Forgets the events taken so far, for a test that makes a second desk.
    void forget_events() { events_ = Value::array(); }
    // Takes events until a "phase" event of `phase` has come (at most `seconds`); answers its payload.
    Value wait_phase(WebDesk& desk, const std::string& phase, int seconds = 10) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < limit) {
            for (const Value& pair : take_events(desk))
                if (pair[0] == "phase" && pair[1]["phase"] == phase) return pair[1];
            desk._wake.wait(0.01);
            desk._wake.clear();
        }
        ADD_FAILURE() << "no phase " << phase;
        return nullptr;
    }
    // The newest "progress" payload that `holds`, waiting for it up to `seconds`; null, and a
    // failure, when none came.
    Value progress_when(WebDesk& desk, const std::function<bool(const Value&)>& holds, double seconds = 10) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < limit) {
            const std::vector<Value> sent = payloads(desk, "progress");
            const auto found = std::find_if(sent.rbegin(), sent.rend(), holds);
            if (found != sent.rend()) return *found;
            desk._wake.wait(0.01);
            desk._wake.clear();
        }
        ADD_FAILURE() << "no such progress; the last is " << latest(desk, "progress").dump();
        return nullptr;
    }
    // The phases of the "phase" events so far, in order.
    std::vector<std::string> phases(WebDesk& desk) {
        std::vector<std::string> seen;
        for (const Value& pair : take_events(desk))
            if (pair[0] == "phase") seen.push_back(pair[1]["phase"]);
        return seen;
    }
    // The payloads of the events of `kind` so far.
    std::vector<Value> payloads(WebDesk& desk, const std::string& kind) {
        std::vector<Value> found;
        for (const Value& pair : take_events(desk))
            if (pair[0] == kind) found.push_back(pair[1]);
        return found;
    }
    // The newest payload of a newest-wins kind, or null.
    Value latest(WebDesk& desk, const std::string& kind) {
        const std::vector<Value> found = payloads(desk, kind);
        return found.empty() ? Value(nullptr) : found.back();
    }
    // The entries of an accumulating kind, joined over every batch.
    Value appended(WebDesk& desk, const std::string& kind) {
        Value joined = Value::array();
        for (const Value& payload : payloads(desk, kind))
            for (const Value& entry : payload) joined.push_back(entry);
        return joined;
    }
    // Waits until the coordinator thread has let go of the desk, so the run is over (10 s at most).
    static void wait_coordinator_gone(const std::shared_ptr<WebDesk>& desk) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (desk.use_count() > 1 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(desk.use_count(), 1) << "the coordinator is still running";
    }
    std::shared_ptr<FakeTransfer> transfer(std::size_t index = 0) {
        std::lock_guard lock(mutex_);
        return index < transfers_.size() ? transfers_[index] : nullptr;
    }
    std::size_t transfers_made() {
        std::lock_guard lock(mutex_);
        return transfers_.size();
    }

    // The controller's run; by default it ends at once with nothing copied. Set it empty for a run
    // that lasts until it is stopped.
    FakeTransfer::Body body = [](FakeTransfer& transfer) {
        return summary(0, 0, 0, false, static_cast<std::int64_t>(transfer.options.items.size()));
    };
    // The desk's clock instead of the fixture's FastClock, when set before the desk is made.
    std::shared_ptr<const EventClock> desk_clock;
    std::optional<std::string> refuse_with;
    std::optional<std::string> receipt_close_error;
    CallLog receipt_paths;
    CallLog awake_calls;
    std::atomic<bool> hold_in_keep_awake{false};
    Event in_keep_awake;
    Event leave_keep_awake;

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<FakeTransfer>> transfers_;
    Value events_ = Value::array();
};

}  // namespace ky::webdesk::testing
