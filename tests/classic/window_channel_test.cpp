// The window's event channel with real posting threads, the pump, and the texts its handlers show.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/classic/window_fixture.h"

namespace ky::classic {
namespace {

namespace ev = window_events;
using ky::testing::pump_until;
using testing::WindowFixture;

// Counts the events handled by kind, and throws on failure reports one of which has the reason "boom".
class CountingWindow : public AppWindow {
public:
    using AppWindow::AppWindow;
    void _handle_event(const WindowEvent& event) override {
        ++handled[event.index()];
        if (const auto* failed = std::get_if<ev::FailedFiles>(&event))
            for (const ev::Failed& file : failed->files)
                if (file.reason == "boom") throw std::runtime_error("handler failed");
        AppWindow::_handle_event(event);
    }
    void report_callback_exception(const std::exception_ptr&) override { ++errors; }
    std::map<std::size_t, int> handled;
    int errors = 0;
};

constexpr std::size_t progress_kind = WindowEvent(ev::Progress{}).index();

class ClassicChannel : public WindowFixture {
protected:
    // Runs `post` on `count` threads that start together, and waits for them all.
    static void post_together(int count, const std::function<void(int)>& post) {
        std::latch start(count);
        std::vector<std::jthread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                post(i);
            });
    }

    static int log_lines(AppWindow& window) {
        const std::string end = window.interp().call({window.log, "index", "end-1c"}).text();
        return std::stoi(end.substr(0, end.find('.'))) - 1;
    }
    static std::string log_line(AppWindow& window, int line) {
        const std::string from = std::to_string(line) + ".0";
        return window.interp().call({window.log, "get", from, from + " lineend"}).text();
    }
};

TEST_F(ClassicChannel, ChannelKeepsNewestValuesAndBoundsOnlyActivityLines) {
    auto channel = std::make_shared<EventChannel>();
    post_together(10, [&](int i) { channel->post(ev::Progress{static_cast<double>(i)}); });
    channel->post(ev::Stats{});
    channel->post(ev::Progress{150});
    post_together(8, [&](int) {
        for (int i = 0; i < 250; ++i) channel->post(ev::Log{"line", "info"});
    });
    post_together(10, [&](int i) { channel->post(ev::Failed{"/DCIM/" + std::to_string(i), "gone"}); });

    const std::vector<WindowEvent> latest = channel->take_latest();
    ASSERT_EQ(latest.size(), 2u);
    EXPECT_EQ(std::get<ev::Progress>(latest[0]).pct, 150);  // first stored, newest value
    EXPECT_TRUE(std::holds_alternative<ev::Stats>(latest[1]));
    EXPECT_TRUE(channel->take_latest().empty());
    EXPECT_EQ(channel->queued(), 1501u);  // the ten failure reports wait together
    std::set<std::string> failed;
    while (std::optional<WindowEvent> event = channel->take_queued())
        if (const auto* gathered = std::get_if<ev::FailedFiles>(&*event))
            for (const ev::Failed& file : gathered->files) failed.insert(file.remote);
    EXPECT_EQ(failed.size(), 10u);
}

// Failure reports that follow one another wait as one event of at most 200 reports, in posting
// order; whatever comes between them keeps its place.
TEST_F(ClassicChannel, ChannelGathersFailureReportsInTheirOrder) {
    EventChannel channel;
    const auto fail = [&](int i) { channel.post(ev::Failed{"/DCIM/" + std::to_string(i), "no space"}); };
    for (int i = 0; i < 450; ++i) fail(i);
    channel.post(ev::Log{"between", "info"});
    fail(450);
    channel.post(ev::TransferDone{});

    std::vector<std::size_t> gathered;
    std::vector<std::string> order;
    while (std::optional<WindowEvent> event = channel.take_queued()) {
        if (const auto* failed = std::get_if<ev::FailedFiles>(&*event)) {
            gathered.push_back(failed->files.size());
            for (const ev::Failed& file : failed->files) order.push_back(file.remote);
        } else {
            gathered.push_back(0);
        }
    }
    EXPECT_EQ(gathered, (std::vector<std::size_t>{200, 200, 50, 0, 1, 0}));
    ASSERT_EQ(order.size(), 451u);
    for (int i = 0; i <= 450; ++i) EXPECT_EQ(order[i], "/DCIM/" + std::to_string(i));
}

TEST_F(ClassicChannel, ThreadsPostWhileTkWaitsAndThePumpHandlesEverythingInTicks) {
    CountingWindow window(services());
    tk::Interpreter& interp = window.interp();
    window._state = "copying";
    // Nothing is pumped while the threads post.
    post_together(10, [&](int i) { window._post(ev::Progress{static_cast<double>(i)}); });
    window._post(ev::Progress{150});
    post_together(8, [&](int) {
        for (int i = 0; i < 250; ++i) window._append_log("worker line");
    });
    post_together(10, [&](int i) {
        window._post(ev::Failed{"/DCIM/100APPLE/IMG_" + std::to_string(i) + ".JPG", "x"});
    });
    EXPECT_EQ(window._events->queued(), 1501u);  // the welcome line and 1499 worker lines, then every failure

    ASSERT_TRUE(pump_until(interp, [&] { return window.handled[progress_kind] > 0; }));
    EXPECT_EQ(window.handled[progress_kind], 1);
    EXPECT_EQ(interp.call({window.progress, "cget", "-value"}).to_double(), 100.0);
    EXPECT_EQ(option(window, window.percent_label, "-text"), "100%");
    EXPECT_EQ(log_line(window, 1),
              "09:05:07  Welcome. Connect your iPhone or iPad, unlock it, and tap Trust when asked.");
    ASSERT_TRUE(pump_until(interp, [&] { return window._events->queued() == 0; }));
    ASSERT_TRUE(pump_until(interp, [&] {
        return interp.call({window.issues_tv, "children", ""}).elements().size() == 10;
    }));
    EXPECT_EQ(window.handled[progress_kind], 1);

    window._post(ev::Progress{-3});
    ASSERT_TRUE(pump_until(interp, [&] { return option(window, window.percent_label, "-text") == "0%"; }));

    // A throwing handler ends its tick; the next tick goes on.
    window._post(ev::Failed{"/DCIM/x.JPG", "boom"});
    ASSERT_TRUE(pump_until(interp, [&] { return window.errors == 1; }));
    window._append_log("after the failure", "warn");
    ASSERT_TRUE(pump_until(interp, [&] { return log_line(window, log_lines(window)).ends_with("after the failure"); }));
    EXPECT_EQ(interp.call({window.log, "cget", "-state"}).text(), "disabled");
    window.destroy();
}

// A run refused for space fails every file still queued at its end: thousands of failure reports
// come in one burst, then the run's end. One pass of the pump lists them all and shows the outcome;
// at 150 reports a pass, the outcome of a large library waited behind its reports for seconds.
TEST_F(ClassicChannel, ARunsThousandsOfFailuresAndItsEndAreShownInOnePass) {
    AppWindow window(services());
    window._state = "copying";
    constexpr int items = 3'000;
    const std::string no_space = "Not enough free space in the destination.";
    std::vector<transfer_item> failed;
    std::set<std::string> on_pc;
    for (int i = 0; i < items; ++i) {
        failed.emplace_back("/DCIM/100APPLE/IMG_" + std::to_string(i) + ".JPG", 1'000);
        if (i >= 10) on_pc.insert(failed.back().first);
        window._post(ev::Failed{failed.back().first, no_space});
    }
    transfer_summary summary;
    summary.failed = items;
    summary.total = items;
    summary.errors = {no_space};
    window._post(ev::TransferDone{.summary = summary,
                                  .error = std::nullopt,
                                  .failed = failed,
                                  .manifest_path = std::nullopt,
                                  .cancelled = false,
                                  .failed_on_pc = on_pc});

    window._pump_events();
    EXPECT_EQ(window._events->queued(), 0u);
    EXPECT_EQ(window._state, "idle");
    EXPECT_EQ(option(window, window.status_label, "-text"), "Your transfer needs attention.");
    EXPECT_EQ(window.detail_var->text(),
              "0 copied · 0 verified from earlier transfers · 10 failed. Review the details below.");
    const auto rows = issue_rows(window);
    ASSERT_EQ(rows.size(), 11u);  // the ten not on the PC, then the run's error
    EXPECT_EQ(rows.front(), (std::vector<std::string>{"IMG_0.JPG", no_space}));
    EXPECT_EQ(rows.back(), (std::vector<std::string>{"Transfer / recovery", no_space}));
    window.destroy();
}

TEST_F(ClassicChannel, HandlersShowTheirTexts) {
    AppWindow window(services());
    window._state = "copying";
    const std::pair<ev::Stats, std::string> stats[] = {
        {{1, 2, 0, 10, 20, 0, std::nullopt}, "Calculating time remaining"},
        {{1, 2, 0, 20, 20, 500, std::nullopt}, "Calculating time remaining"},
        {{1, 2, 0, 0, 10'000'000, 100'000, 100.0}, "About 1m 40s left"},
        {{1, 2, 0, 0, 5'400, 1, 5'400.0}, "About 90m 00s left"},
    };
    for (const auto& [values, time_text] : stats) {
        window._handle_event(values);
        EXPECT_TRUE(window.detail_var->text().ends_with("/s  ·  " + time_text)) << window.detail_var->text();
    }
    window._handle_event(ev::Stats{1234, 5678, 3, 0, 100, 2048, 100.0 / 2048});
    EXPECT_EQ(window.detail_var->text(), "1,234 of 5,678 files saved  ·  2.0 KB/s  ·  About 0m 00s left");
    // A copy that waits for its phone has no pace and no time left to tell.
    window._handle_event(ev::Stats{2, 40, 0, 131'072, 2'621'440, 0, std::nullopt, true});
    EXPECT_EQ(window.detail_var->text(), "2 of 40 files saved  ·  Waiting for your iPhone…");

    window._state = "scanning";
    window._handle_event(ev::ScanStats{{{"photos", 1234}}, 99});
    EXPECT_EQ(window.detail_var->text(), "Still scanning… 1,234 photos and 0 videos found so far.");

    // After Stop, late scan counts and a late transfer start change nothing.
    window._state = "stopping";
    window.interp().call({window.status_label, "configure", "-text", "Stopping safely…"});
    window._handle_event(ev::ScanStats{{{"photos", 7}, {"videos", 8}}, 99});
    window._handle_event(ev::TransferStarted{});
    EXPECT_EQ(window.detail_var->text(), "Still scanning… 1,234 photos and 0 videos found so far.");
    EXPECT_EQ(window._state, "stopping");
    EXPECT_EQ(option(window, window.status_label, "-text"), "Stopping safely…");

    window._state = "preparing";
    window._handle_event(ev::TransferStarted{});
    EXPECT_EQ(window._state, "copying");
    EXPECT_EQ(option(window, window.status_label, "-text"), "Saving your memories…");
    EXPECT_EQ(option(window, window.pause_btn, "-state"), "normal");

    // Without a preview image: the video or photo mark and the file's name.
    for (const auto& [path, mark] :
         {std::pair{"/home/tester/Pictures/clip.MOV", "▶"}, std::pair{"/home/tester/Pictures/IMG_0001.HEIC", "▧"}}) {
        window._handle_event(ev::Thumbnail{path, nullptr});
        EXPECT_EQ(option(window, window.thumbnail_label, "-text"), mark);
        EXPECT_EQ(option(window, window.thumbnail_name, "-text"), std::filesystem::path(path).filename().string());
    }

    // Saved previews only for the scanned phone.
    window._handle_event(ev::SavedPhoto{"udid-1", "/DCIM/a.JPG", "/tmp/a.JPG"});
    EXPECT_TRUE(window._saved_previews.empty());
    window.last_device_info = dcim_scan::DeviceInfo{};
    window.last_device_info->UDID = "udid-1";
    window._handle_event(ev::SavedPhoto{"udid-2", "/DCIM/a.JPG", "/tmp/a.JPG"});
    window._handle_event(ev::SavedPhoto{"udid-1", "/DCIM/b.JPG", "/tmp/b.JPG"});
    EXPECT_EQ(window._saved_previews, (std::map<std::string, std::string>{{"/DCIM/b.JPG", "/tmp/b.JPG"}}));
    window.destroy();
}

TEST_F(ClassicChannel, ActivityLogDropsItsOldestTwoHundredLinesAtTwelveHundred) {
    AppWindow window(services());
    for (int i = 1; i <= 1199; ++i) window._handle_event(ev::Log{"line " + std::to_string(i), "info"});
    EXPECT_EQ(log_lines(window), 1199);
    EXPECT_EQ(log_line(window, 1), "09:05:07  line 1");
    window._handle_event(ev::Log{"line 1200", "good"});
    EXPECT_EQ(log_lines(window), 1000);
    EXPECT_EQ(log_line(window, 1), "09:05:07  line 201");
    EXPECT_EQ(log_line(window, 1000), "09:05:07  line 1200");
    EXPECT_EQ(window.interp().call({window.log, "tag", "names", "1000.12"}).text(), "good");
    EXPECT_EQ(window.interp().call({window.log, "cget", "-state"}).text(), "disabled");
    window.destroy();
}

}  // namespace
}  // namespace ky::classic
