// Closing the classic window: the report of errors raised in Tk callbacks, the close request with
// the wait for a stopping transfer, and the teardown, with real Tk on a private display.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/tk/command.h"
#include "platform/tk/timers.h"
#include "tests/classic/recorded_dialogs.h"
#include "tests/classic/scan_fixture.h"
#include "tests/classic/window_fixture.h"
#include "tests/desktop/log_capture.h"

namespace ky::classic {
namespace {

using ky::testing::LogCapture;
using ky::testing::pump_until;
using testing::RecordedDialogs;
using testing::WindowFixture;

constexpr const char* box_suffix = "\n\nDetails were added to the Activity tab and diagnostic log.";

// Counts the re-checks of a waiting close, and can make every pump tick fail.
class ClosingWindow : public AppWindow {
  public:
    using AppWindow::AppWindow;
    void _finish_close() override {
        ++close_checks;
        AppWindow::_finish_close();
    }
    void _pump_events() override {
        AppWindow::_pump_events();
        if (fail_every_tick) throw std::runtime_error("the tick failed");
    }
    int close_checks = 0;
    bool fail_every_tick = false;
};

// A transfer controller whose stops are counted; its run is held until released.
class HeldController : public TransferControl {
  public:
    transfer_summary run() override {
        release.wait();
        return {};
    }
    void stop() override { ++stops; }
    void pause() override {}
    void resume() override {}
    std::vector<transfer_item> failed_items() const override { return {}; }
    std::atomic<int> stops = 0;
    Event release;
};

// Components whose stops are counted.
struct StopCounts {
    std::atomic<int> presence = 0, thumbnails = 0, photos = 0;
};
class CountedPresence : public PresenceWatcher {
  public:
    explicit CountedPresence(std::shared_ptr<StopCounts> counts) : counts_(std::move(counts)) {}
    long watch(const std::string&, const std::string&) override { return 1; }
    long clear() override { return 2; }
    void stop() override { ++counts_->presence; }

  private:
    std::shared_ptr<StopCounts> counts_;
};
class CountedThumbnails : public ThumbnailLoading {
  public:
    explicit CountedThumbnails(std::shared_ptr<StopCounts> counts) : counts_(std::move(counts)) {}
    void request(const std::string&) override {}
    void stop() override { ++counts_->thumbnails; }

  private:
    std::shared_ptr<StopCounts> counts_;
};
class CountedPhotos : public PhotoLoading {
  public:
    explicit CountedPhotos(std::shared_ptr<StopCounts> counts) : counts_(std::move(counts)) {}
    void request(int, const std::string&, const std::string&, const std::string&, std::int64_t,
                 const std::optional<std::string>&) override {}
    void cancel(bool) override {}
    void stop() override { ++counts_->photos; }

  private:
    std::shared_ptr<StopCounts> counts_;
};

class ClassicClose : public WindowFixture {
  protected:
    ClassicServices recorded() {
        ClassicServices made = services();
        dialogs.install(made);
        made.make_presence_watcher = [counts = stops](PresenceCallback) -> std::unique_ptr<PresenceWatcher> {
            return std::make_unique<CountedPresence>(counts);
        };
        made.make_thumbnail_loader = [counts =
                                          stops](ThumbnailCallback) -> std::unique_ptr<ThumbnailLoading> {
            return std::make_unique<CountedThumbnails>(counts);
        };
        made.make_photo_loader = [counts = stops](PhotoCallback) -> std::unique_ptr<PhotoLoading> {
            return std::make_unique<CountedPhotos>(counts);
        };
        return made;
    }

    // Tk deletes the root window's command with the window.
    static bool window_exists(AppWindow& window) {
        return !window.interp().call({"info", "commands", "."}).text().empty();
    }
    static std::string pending_timers(AppWindow& window) {
        return window.interp().call({"after", "info"}).text();
    }

    // The log records of the logger "gui" that begin with `start`.
    static std::vector<std::string> records(const std::string& start) {
        std::vector<std::string> found;
        for (const std::string& line : LogCapture::attached().lines())
            if (line.starts_with(start)) found.push_back(line);
        return found;
    }
    // The Activity log's lines that hold `text`, each with whether it carries the tag "err".
    static std::vector<std::pair<std::string, bool>> activity(AppWindow& window, const std::string& text) {
        std::vector<std::pair<std::string, bool>> found;
        const std::string end = window.interp().call({window.log, "index", "end-1c"}).text();
        const int lines = std::stoi(end.substr(0, end.find('.')));
        for (int line = 1; line <= lines; ++line) {
            const std::string from = std::to_string(line) + ".0";
            const std::string shown =
                window.interp().call({window.log, "get", from, from + " lineend"}).text();
            if (shown.find(text) == std::string::npos) continue;
            bool err = false;
            for (const tk::Obj& tag :
                 window.interp().call({window.log, "tag", "names", from + "+12c"}).elements())
                err |= tag.text() == "err";
            found.emplace_back(shown.substr(shown.find(text)), err);
        }
        return found;
    }

    // A job of `kind` as the scan and transfer flows leave it: their thread alive until released.
    static std::shared_ptr<JobThread> running_job(AppWindow& window, const std::string& kind,
                                                  const std::string& state) {
        auto job = std::make_shared<JobThread>();
        job->name = kind == "scan" ? "device-scan" : "transfer-coordinator";
        window._job_kind = kind;
        window._job_thread = job;
        window._state = state;
        window._refresh_controls();
        return job;
    }

    // A button whose command throws, pressed as a person would press it.
    void press_failing_button(AppWindow& window, std::function<void()> failure) {
        const std::string button = ".failing" + std::to_string(commands.size());
        commands.push_back(tk::Command::create(window.interp(), [failure](std::span<const tk::Obj>) {
            failure();
            return tk::Flow::proceed;
        }));
        window.interp().call({"ttk::button", button, "-command", commands.back().name()});
        window.interp().call({button, "invoke"});
    }

    RecordedDialogs dialogs;
    std::shared_ptr<StopCounts> stops = std::make_shared<StopCounts>();
    std::vector<tk::Command> commands;
};

TEST_F(ClassicClose, CallbackErrorIsLoggedShownInActivityAndOneBoxAndOnlyLoggedWhileClosing) {
    struct Row {
        const char* name;
        std::function<void()> failure;
        std::string text;       // the error's text as the window shows it
        std::string trace_has;  // in the logged record
    };
    const Row rows[] = {
        {"message", [] { throw std::runtime_error("The [list] {failed} $HOME"); },
         "The [list] {failed} $HOME", "runtime_error: The [list] {failed} $HOME"},
        {"empty message", [] { throw std::runtime_error(""); }, "", "runtime_error"},
        {"not a std::exception", [] { throw 42; }, "", ""},
    };
    ClosingWindow window(recorded());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture::attached().clear();
        dialogs.boxes.clear();
        press_failing_button(window, row.failure);

        const std::vector<std::string> logged = records("ERROR gui: Interface callback failed");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find(row.trace_has), std::string::npos) << logged[0];
        EXPECT_EQ(records("ERROR gui: Interface error: ").size(), 1u);
        EXPECT_EQ(dialogs.boxes,
                  (std::vector<testing::Box>{{"error", "Something went wrong", row.text + box_suffix}}));
        const std::string line = "Interface error: " + row.text;
        ASSERT_TRUE(pump_until(window.interp(), [&] { return !activity(window, line).empty(); }));
        EXPECT_TRUE(activity(window, line).back().second) << "tagged err";
    }

    LogCapture::attached().clear();
    dialogs.boxes.clear();
    window._closing = true;
    press_failing_button(window, [] { throw std::runtime_error("while closing"); });
    EXPECT_EQ(records("ERROR gui: Interface callback failed").size(), 1u);
    EXPECT_TRUE(records("ERROR gui: Interface error").empty());
    EXPECT_TRUE(dialogs.boxes.empty());
    window.destroy();
}

TEST_F(ClassicClose, TickThatAlwaysFailsOpensOneBoxAtATime) {
    ClosingWindow window(recorded());
    LogCapture::attached().clear();
    auto failures = [] { return records("ERROR gui: Interface callback failed").size(); };
    // The first box stays open while the pump fails three more times inside it; the box after it
    // opens only once the first has closed.
    dialogs.while_box_open = [&] {
        if (dialogs.boxes.size() == 1) {
            const std::size_t before = failures();
            EXPECT_TRUE(pump_until(window.interp(), [&] { return failures() >= before + 3; }));
        }
    };
    window.fail_every_tick = true;
    ASSERT_TRUE(pump_until(window.interp(), [&] { return dialogs.boxes.size() == 2; }));
    window.fail_every_tick = false;
    EXPECT_GE(failures(), 5u);
    EXPECT_EQ(records("ERROR gui: Interface error: the tick failed").size(), failures());
    window.destroy();
}

TEST_F(ClassicClose, CloseWithoutARunningTransferDestroysWithinTheCall) {
    struct Row {
        const char* name;
        const char* kind;  // the last started job, or none
        bool alive;
        const char* state;
        bool stopping;  // the job is asked to stop
    };
    const Row rows[] = {
        {"idle, no job yet", nullptr, false, "idle", false},
        {"during a scan", "scan", true, "scanning", true},
        {"after a finished transfer", "transfer", false, "complete", false},
        {"during a scan after a finished transfer", "scan", true, "scanning", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClosingWindow window(recorded());
        std::shared_ptr<JobThread> job;
        if (row.kind) job = running_job(window, row.kind, row.state);
        if (job && !row.alive) job->finished.set();

        window._on_close();
        EXPECT_FALSE(window_exists(window));
        EXPECT_EQ(window.close_checks, 1);
        EXPECT_EQ(window._state, row.stopping ? "stopping" : row.state);
        EXPECT_TRUE(window._cancel_event->is_set());
        EXPECT_EQ(pending_timers(window), "");
        if (job) {
            EXPECT_EQ(!job->finished.is_set(), row.alive) << "the scan is never waited for";
        }
    }
}

// The system asks the program to end while a message box is open over the window: the box runs
// an event loop of its own, and its last steps (its grab given back, its window gone) need the
// window it was opened over. The box is answered as its close button would, returns to the code
// that opened it with the window still there, and the window closes after, with no error.
TEST_F(ClassicClose, AnEndSignalWhileABoxIsOpenAnswersTheBoxAndClosesOnceItHasReturned) {
    LogCapture::attached().clear();
    ClosingWindow window(services());
    bool box_returned = false;
    bool window_there = false;
    tk::after(window.interp(), 0, [&] {
        // Comes while the box waits for its answer.
        tk::after(window.interp(), 100, [] { std::raise(SIGTERM); });
        window._show_help();
        box_returned = true;
        window_there = window_exists(window);
    });
    window.run();
    EXPECT_TRUE(box_returned);
    EXPECT_TRUE(window_there) << "the window went before the box had returned";
    EXPECT_FALSE(window_exists(window));
    EXPECT_EQ(records("INFO gui: Closing at the system's request (SIGTERM)").size(), 1u);
    EXPECT_EQ(records("ERROR"), std::vector<std::string>{});
}

TEST_F(ClassicClose, CloseDuringATransferWaitsForItsCoordinatorAndGoesAtTheFirstCheckAfter) {
    ClosingWindow window(recorded());
    window.interp().call({"wm", "deiconify", "."});
    auto controller = std::make_shared<HeldController>();
    window._xfer_controller.store(controller);
    std::shared_ptr<JobThread> job = running_job(window, "transfer", "copying");
    // The coordinator: runs the held controller, then marks its thread gone as its last act.
    std::jthread coordinator([controller, job] {
        controller->run();
        job->finished.set();
    });
    // Released however the test ends, before the thread is joined.
    struct Release {
        HeldController& controller;
        ~Release() { controller.release.set(); }
    } release_at_end{*controller};

    window._on_close();
    window._on_close();  // ignored
    EXPECT_EQ(controller->stops, 1);
    EXPECT_EQ(window._state, "stopping");
    EXPECT_EQ(option(window, window.status_label, "-text"), "Stopping safely…");
    EXPECT_EQ(window.detail_var->text(), "Waiting for active device work and recovery records to finish.");
    for (const std::string& control :
         {window.scan_btn, window.stop_btn, window.browse_btn, window.dest_entry})
        EXPECT_EQ(option(window, control, "-state"), "disabled") << control;

    // It stays, re-checking, and still handles what its workers post.
    window._append_log("Stopping safely; completed files are preserved.");
    ASSERT_TRUE(pump_until(window.interp(), [&] { return window.close_checks >= 4; }));
    EXPECT_TRUE(window_exists(window));
    EXPECT_FALSE(activity(window, "Stopping safely; completed files are preserved.").empty());
    if (const auto shot = ky::testing::screenshot(window.interp(), "classic-closing")) SUCCEED() << *shot;

    controller->release.set();
    coordinator.join();
    const int checks_at_release = window.close_checks;
    ASSERT_TRUE(pump_until(window.interp(), [&] { return !window_exists(window); }));
    EXPECT_EQ(window.close_checks, checks_at_release + 1);
    EXPECT_EQ(pending_timers(window), "");
    EXPECT_EQ(controller->stops, 1);
}

TEST_F(ClassicClose, TeardownOfAWindowWhoseLoopNeverRanLeavesNothingAndIsHarmlessAfterwards) {
    ClosingWindow window(recorded());
    window.withdraw();
    const std::string dest_name = window.dest_var->name();
    // A variable already gone from Tk: unsetting it fails, and the teardown goes on.
    window.interp().call({"unset", window.detail_var->name()});
    window.update_idletasks();
    window.update();
    ASSERT_NE(pending_timers(window), "");

    window.destroy();
    EXPECT_FALSE(window_exists(window));
    EXPECT_EQ(pending_timers(window), "");
    EXPECT_TRUE(window._closing);
    EXPECT_TRUE(window._cancel_event->is_set());
    EXPECT_EQ(stops->photos, 1);
    EXPECT_EQ(stops->presence, 1);
    EXPECT_EQ(stops->thumbnails, 1);
    // Every image of the window released, every variable unset and detached.
    EXPECT_TRUE(window._theme_images.empty());
    EXPECT_TRUE(window._nav_images.empty());
    EXPECT_FALSE(window._brand_image);
    EXPECT_TRUE(window._check_images.empty());
    EXPECT_FALSE(window.interp().call({"info", "exists", dest_name}).to_bool());
    EXPECT_EQ(window.dest_var->name(), "");

    // A worker's late post lands in a channel nobody reads.
    std::thread([&window] {
        window._post(window_events::Progress{50.0});
        window._append_log("A late line from a worker.");
    }).join();
    window.update();
    window.destroy();  // does nothing
    EXPECT_EQ(stops->photos, 1);
    EXPECT_EQ(pending_timers(window), "");
}

// The real scan flow with its scan held: the close asks the scan to stop and never waits for it.
class ClassicCloseDuringAScan : public testing::ScanFixture {};

TEST_F(ClassicCloseDuringAScan, SetsTheScansCancelEventAndDestroysWithoutWaiting) {
    AppWindow window(services_with_fakes());
    scan->arm(testing::throws(dcim_scan::ScanCancelled()));
    window._on_scan();
    ASSERT_TRUE(scan->started.wait(testing::latch_limit_seconds));
    const std::shared_ptr<JobThread> job = window._job_thread;
    std::shared_ptr<Event> cancel;
    {
        const std::lock_guard lock(scan->mutex);
        cancel = scan->calls.back().cancel_event;
    }

    window._on_close();
    EXPECT_TRUE(window.interp().call({"info", "commands", "."}).text().empty())
        << "destroyed within the call";
    EXPECT_TRUE(cancel && cancel->is_set());
    EXPECT_TRUE(job->alive());
    EXPECT_EQ(window._state, "stopping");

    // The scan ends by itself afterwards; what it posts then is never handled.
    scan->release.set();
    EXPECT_TRUE(job->finished.wait(testing::latch_limit_seconds));
    window.update();
}

}  // namespace
}  // namespace ky::classic
