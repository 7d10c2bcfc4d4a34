// A classic transfer end to end: Ctrl+R scans the simulated phone through the real device back
// end, then "Start transfer" is clicked in the shown window, with the real engine and receipt;
// the presence watcher, the support check and the thumbnail and preview loaders are fakes.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device/phone_bridge.h"
#include "tests/app/log_records.h"
#include "tests/classic/transfer_simphone_fixture.h"
#include "tests/simphone/control_character_names.h"
#include "tests/simphone/simphone.h"
#include "tests/support/csv_records.h"
#include "tests/support/scoped_log_file.h"
#include "tests/support/shared_scaled_clock.h"
#include "tests/transfer/slow_destination.h"
#include "tests/transfer/stalled_destination.h"
#include "tests/transfer/unanswered_reads.h"
#include "transfer/run_figures.h"
#include "transfer/transfer_controller.h"

namespace ky::classic {
namespace {

using ky::testing::pump_until;
using testing::TransferFixture;
using testing::TransferWindow;

class ClassicTransferEndToEnd : public testing::EndToEndTransferFixture {
  protected:
    // A returning person's copy of everything: 40 new photos read slowly (each request waits
    // 100 ms), among 10 photos and a video of 32 MiB that a first copy saved, which the run only
    // verifies; `saved_first`: the saved items lead the queue, else they wait at its end, as a
    // newest-first order leaves them. While 2 s are left, the line's time left is never above 3
    // times the time really left, and from 3 s after its first line (and MIN_READING + 1 s after
    // the first with a speed, the reading's start) until 2 s before the end, 90 % of the lines tell
    // one of at most twice the truth.
    void expect_a_time_left_of_what_is_read_only(bool saved_first);
};

// The transfer's figures as the window showed them: each "stats" event it handled, when, and the
// detail line it left.
struct ShownStats {
    std::chrono::steady_clock::time_point at;
    window_events::Stats stats;
    std::string line;
};

class StatsWindow final : public TransferWindow {
  public:
    using TransferWindow::TransferWindow;
    void _handle_event(const WindowEvent& event) override {
        const bool copying = _state == "copying";
        TransferWindow::_handle_event(event);
        const auto now = std::chrono::steady_clock::now();
        if (const auto* stats = std::get_if<window_events::Stats>(&event); stats && copying)
            shown.push_back({now, *stats, detail_var->text()});
        if (const auto* line = std::get_if<window_events::Log>(&event);
            line && line->message == "The connection to your iPhone dropped. Reconnecting…" && !dropped)
            dropped = now;
        if (std::holds_alternative<window_events::TransferDone>(event)) ended = now;
    }
    std::vector<ShownStats> shown;
    std::optional<std::chrono::steady_clock::time_point> dropped;  // when the first drop was told
    std::optional<std::chrono::steady_clock::time_point> ended;    // when the run's end was handled
};

// The bytes per second of the detail line, read back from its text ("… saved  ·  3.9 MB/s  ·  …").
double line_speed(const std::string& line) {
    static const std::regex speed(R"(  ·  ([0-9.]+) (B|KB|MB|GB)/s  ·  )");
    std::smatch found;
    if (!std::regex_search(line, found, speed)) return -1;
    const std::map<std::string, double> unit{{"B", 1}, {"KB", 1024}, {"MB", 1024.0 * 1024}, {"GB", 1024.0 * 1024 * 1024}};
    return std::stod(found[1]) * unit.at(found[2]);
}

// The seconds a detail line says are left ("About 1m 40s left"); none when it says none.
std::optional<double> line_seconds_left(const std::string& line) {
    static const std::regex left(R"(About (\d+)m (\d\d)s left$)");
    std::smatch found;
    if (!std::regex_search(line, found, left)) return std::nullopt;
    return std::stod(found[1]) * 60 + std::stod(found[2]);
}

// The lines a window showed of a run that ended, checked against the time really left, up to
// the line that counted the last file (or the end, when none did): from `from` on, while more
// than 8 s were left (a large file's save after its last read takes seconds that no pace of
// reading tells), each time left is within 0.6 to 1.6 times the time really left and each speed
// at least `least`. Answers how many lines were checked.
int expect_true_lines(const StatsWindow& window, std::chrono::steady_clock::time_point from, double least) {
    // The time left is the time still to read: the run's reading ends with the first line of every
    // byte, before the last file's save, which takes longer the busier the disk.
    const auto last = std::find_if(window.shown.begin(), window.shown.end(), [](const ShownStats& s) {
        return s.stats.files_done == s.stats.files_total || s.stats.bytes_done >= s.stats.bytes_total;
    });
    if (last == window.shown.end() && !window.ended) {
        ADD_FAILURE() << "the run never ended";
        return 0;
    }
    const auto ends = last != window.shown.end() ? last->at : *window.ended;
    int checked = 0;
    for (auto line = window.shown.begin(); line != last; ++line) {
        const double left = std::chrono::duration<double>(ends - line->at).count();
        if (line->at < from || left <= 8.0) continue;
        ++checked;
        const std::optional<double> told = line_seconds_left(line->line);
        EXPECT_TRUE(told && *told >= 0.6 * left && *told <= 1.6 * left && line_speed(line->line) >= least)
            << left << " s really left, " << least / 1e6 << " MB/s at least: " << line->line;
    }
    return checked;
}

// A video of 300 MiB, sparse, from a phone that answers each read of a megabyte in a quarter of a
// second (about 4 MB/s): the engine reports after each file only, yet the window's line follows
// the bytes read, growing chunk by chunk; and after a pause of six
// seconds, the speed it shows is that of the bytes the lines showed over the last window of
// copying, the pause left out. How fast the phone reads is the machine's: the case judges the
// line against the bytes it tells, never against the time the reads took.
TEST_F(ClassicTransferEndToEnd, ALargeVideosLineMovesEverySecondAndAPauseLeavesTheSpeedAlone) {
    constexpr std::int64_t VIDEO = std::int64_t{300} << 20;
    constexpr std::int64_t CHUNK = 1 << 20;  // the most one read brings
    constexpr double WINDOW = pull_engine::RunFigures::SPEED_WINDOW;
    const std::filesystem::path media = socket_dir_.path() / "media";
    const std::filesystem::path video = media / "DCIM" / "100APPLE" / "IMG_0001.MOV";
    std::filesystem::create_directories(video.parent_path());
    std::ofstream(video).close();
    std::filesystem::resize_file(video, VIDEO);  // sparse: the phone reads zeros
    simphone::Scenario scenario;
    scenario.phones.push_back(simphone::make_phone(udid, media, {{"DeviceName", "Test iPhone"}}));
    start_phone(std::move(scenario));
    before_start = [this] { phone_->set_fault(udid, {{"delay_ms", {{"afc", 250}}}}); };

    StatsWindow window(end_to_end_services());
    ASSERT_TRUE(scan_and_start_everything(window, 1));
    using std::chrono::seconds;
    using std::chrono::steady_clock;
    const auto pump_for = [&](steady_clock::duration span) {
        const auto until = steady_clock::now() + span;
        pump_until(
            window.interp(), [&] { return steady_clock::now() >= until; },
            std::chrono::duration_cast<std::chrono::milliseconds>(span + seconds(5)));
    };
    // Until the first bytes of the video are counted (a busy machine may take a while to open the
    // phone's sessions), then 8 s of the copy.
    ASSERT_TRUE(pump_until(
        window.interp(), [&] { return !window.shown.empty() && window.shown.back().stats.bytes_done > 0; },
        seconds(90)))
        << "the line never counted a byte of the video";
    const std::size_t first = window.shown.size() - 1;
    pump_for(seconds(8));
    ky::testing::screenshot(window.interp(), "classic-large-video-copying");
    const std::vector<ShownStats> copying(window.shown.begin() + static_cast<std::ptrdiff_t>(first), window.shown.end());
    EXPECT_EQ(window.transfers_done, 0) << "the video is still being read";

    // The bytes never fall, and grow chunk by chunk: never by more than the chunks read between two
    // lines, the line with them.
    ASSERT_GE(copying.size(), 2u);
    std::set<std::string> lines;
    int grew = 0;
    for (std::size_t i = 1; i < copying.size(); ++i) {
        const std::int64_t growth = copying[i].stats.bytes_done - copying[i - 1].stats.bytes_done;
        EXPECT_GE(growth, 0) << "line " << i;
        if (growth > 0) ++grew;
        lines.insert(copying[i].line);
    }
    const ShownStats& last = copying.back();
    const std::int64_t moved = last.stats.bytes_done - copying.front().stats.bytes_done;
    std::printf("%zu lines, the bytes grew in %d of them, by %.1f MB\n", copying.size(), grew,
                static_cast<double>(moved) / 1e6);
    EXPECT_GE(grew, 6) << "the line stood still";
    EXPECT_GE(4 * grew, moved / CHUNK) << "the line told the bytes seldom: " << grew << " growths for "
                                       << moved / CHUNK << " chunks";
    EXPECT_GE(lines.size(), 6u) << "the line stood still";
    EXPECT_EQ(last.stats.files_done, 0);
    EXPECT_EQ(last.stats.bytes_total, VIDEO);
    EXPECT_LT(last.stats.bytes_done, VIDEO);
    EXPECT_TRUE(std::regex_match(last.line, std::regex(R"(0 of 1 files saved  ·  [0-9.]+ MB/s  ·  About \d+m \d\ds left)")))
        << last.line;

    // Six seconds paused, then three of copying again.
    ky::testing::click(window.interp(), window.pause_btn, 10, 10);
    ASSERT_TRUE(pump_until(window.interp(), [&] { return window._state == "paused"; }, seconds(10)));
    const auto paused = steady_clock::now();
    pump_for(seconds(6));
    ky::testing::click(window.interp(), window.pause_btn, 10, 10);
    ASSERT_TRUE(pump_until(window.interp(), [&] { return window._state == "copying"; }, seconds(10)));
    const auto resumed = steady_clock::now();
    const std::size_t after_resume = window.shown.size();
    pump_for(seconds(3));
    ky::testing::screenshot(window.interp(), "classic-large-video-resumed");
    ASSERT_GT(window.shown.size(), after_resume) << "no figures after Resume";
    const ShownStats& after = window.shown.back();
    EXPECT_GT(after.stats.bytes_done, last.stats.bytes_done) << "the line moved on after Resume";
    std::printf("after the pause the line said %s\n", after.line.c_str());

    // Seconds of copying of a line: the pause left out. A line is handled a moment after its
    // figures were taken; the chunk each bound allows covers it.
    const auto copying_at = [&](const ShownStats& line) {
        const double at = std::chrono::duration<double>(line.at - paused).count();
        return line.at >= resumed ? at - std::chrono::duration<double>(resumed - paused).count() : at;
    };
    // The speed is of the bytes over the last window of copying, from chunk to chunk: at most the
    // bytes since the newest line a window before the last, over a window; at least the bytes since
    // the first line of the window, over the time since the last line below those.
    const std::vector<ShownStats>& shown = window.shown;
    const double end = copying_at(after);
    const auto newest_old = std::find_if(shown.rbegin(), shown.rend(), [&](const ShownStats& line) {
        return copying_at(line) <= end - WINDOW;
    });
    ASSERT_NE(newest_old, shown.rend()) << "no line a window before the last";
    const auto in_window = std::find_if(shown.begin(), shown.end(), [&](const ShownStats& line) {
        return copying_at(line) >= end - WINDOW;
    });
    const std::int64_t window_bytes = in_window->stats.bytes_done;
    const auto below = std::find_if(shown.rbegin(), shown.rend(), [&](const ShownStats& line) {
        return line.stats.bytes_done < window_bytes;
    });
    ASSERT_NE(below, shown.rend());
    const double speed = line_speed(after.line);
    const double bytes = static_cast<double>(after.stats.bytes_done);
    // Had the pause stayed in the figures' clock, the window would hold two of its seconds and
    // none of the bytes before it.
    EXPECT_LE(speed * WINDOW, bytes - static_cast<double>(newest_old->stats.bytes_done) + 2 * CHUNK)
        << "from " << newest_old->line << " to " << after.line;
    EXPECT_GE(speed * (end - copying_at(*below)), bytes - static_cast<double>(window_bytes) - 2 * CHUNK)
        << "from " << below->line << " and " << in_window->line << " to " << after.line;

    ky::testing::click(window.interp(), window.stop_btn, 10, 10);
    ASSERT_TRUE(pump_until(window.interp(), [&] { return window.transfers_done == 1; }, seconds(120)));
    ASSERT_TRUE(drain(window));
    EXPECT_EQ(window._state, "idle");
}

// A connection that drops past half of a large video of 150 MiB read at a steady pace (each
// megabyte's read waits a tenth of a second): the video is read again from its start. From 2 s
// after the drop on, the line's speed stays near the phone's and its time left counts the re-read.
TEST_F(ClassicTransferEndToEnd, ADropInsideALargeVideoLeavesTheLinesSpeedAndTimeLeftTrue) {
    const std::filesystem::path video = socket_dir_.path() / "media" / "DCIM" / "100APPLE" / "IMG_0001.MOV";
    std::filesystem::create_directories(video.parent_path());
    std::ofstream(video).close();
    std::filesystem::resize_file(video, std::int64_t{150} << 20);  // sparse: the phone reads zeros
    simphone::Scenario scenario;
    scenario.phones.push_back(
        simphone::make_phone(udid, socket_dir_.path() / "media", {{"DeviceName", "Test iPhone"}}));
    start_phone(std::move(scenario));
    before_start = [this] {
        // Cut inside the reply that carries the video's 91st megabyte, on one connection only.
        phone_->set_fault(
            udid, {{"delay_ms", {{"afc", 100}}},
                   {"drop", {{"service", "afc"}, {"after_bytes", (90 << 20) + (1 << 19)}, {"times", 1}}}});
    };

    StatsWindow window(end_to_end_services());
    ASSERT_TRUE(scan_and_start_everything(window, 1));
    ASSERT_TRUE(pump_until(
        window.interp(), [&] { return window.transfers_done == 1; }, std::chrono::seconds(150)));
    ASSERT_TRUE(drain(window));
    EXPECT_EQ(window._state, "complete");
    ASSERT_TRUE(window.dropped) << "the drop was never told";
    const auto before = std::find_if(window.shown.rbegin(), window.shown.rend(),
                                     [&](const ShownStats& s) { return s.at < *window.dropped; });
    ASSERT_NE(before, window.shown.rend());
    const double speed = line_speed(before->line);
    std::printf("before the drop the line said %s\n", before->line.c_str());
    EXPECT_GE(expect_true_lines(window, *window.dropped + std::chrono::seconds(2), 0.7 * speed), 8);
}

// Many small photos read slowly (each request waits 100 ms, a photo takes several), then a video
// of 300 MiB read fast (a megabyte each 100 ms), by one connection: within 5 s of the video's start
// the line's time left follows the video's pace, not the photos'.
TEST_F(ClassicTransferEndToEnd, ALargeVideoAfterManySlowPhotosGetsItsOwnTimeLeftWithinSeconds) {
    constexpr std::int64_t photo = 256 << 10;
    constexpr int photos = 40;
    std::map<std::string, std::int64_t> files{{"IMG_9000.MOV", std::int64_t{300} << 20}};
    for (int i = 1; i <= photos; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
        files[name] = photo;
    }
    serve_sparse_files(files);

    StatsWindow window(end_to_end_services());
    before_start = [&] {
        window.workers_var->set("1");
        phone_->set_fault(udid, {{"delay_ms", {{"afc", 100}}}});
    };
    ASSERT_TRUE(scan_and_start_everything(window, files.size()));
    ASSERT_TRUE(pump_until(
        window.interp(), [&] { return window.transfers_done == 1; }, std::chrono::seconds(150)));
    ASSERT_TRUE(drain(window));
    EXPECT_EQ(window._state, "complete");
    const auto video = std::find_if(window.shown.begin(), window.shown.end(),
                                    [](const ShownStats& s) { return s.stats.bytes_done > photos * photo; });
    ASSERT_NE(video, window.shown.end());
    EXPECT_GE(expect_true_lines(window, video->at + std::chrono::seconds(5), 0.0), 8);
}

// A video of 4 MiB saved into a destination that writes 150,000 bytes a second, from a phone that
// answers at once: the PC's writing is where the copy's time goes. The engine and the window's
// figures share one clock, four times as fast as real time (faster, a busy machine's hold-ups
// would be most of the copy's time). From the first line that counts a byte
// until the video is whole, no line says "0 B/s", and once the destination holds the copy at its
// pace (before, the first chunks' burst into the disk's cache is no pace to promise a time by),
// none says "Calculating time remaining" and nine speeds in ten are within a third of the bytes
// the lines show moving from there to the end.
TEST_F(ClassicTransferEndToEnd, ASlowDestinationIsShownAtItsPaceAndNeverWithoutASpeedWhileBytesFlow) {
    constexpr std::int64_t SIZE = 4 << 20;
    constexpr std::int64_t SETTLED = 2 << 20;  // the first chunks go into the destination at once
    constexpr double FACTOR = 0.25;
    serve_sparse_files({{"IMG_0001.MOV", SIZE}});
    const auto clock = std::make_shared<ky::testing::SharedScaledClock>(FACTOR);
    const pull_engine::testing::SlowDestination slow(150'000, clock);
    ClassicServices services = end_to_end_services();
    services.clock = clock;
    services.make_controller = [inner = services.make_controller,
                                slow](pull_engine::TransferOptions options) {
        return inner(slow.apply(std::move(options)));
    };
    StatsWindow window(std::move(services));
    ASSERT_TRUE(scan_and_start_everything(window, 1));
    bool looked = false;
    ASSERT_TRUE(pump_until(
        window.interp(),
        [&] {
            if (!looked && !window.shown.empty() && window.shown.back().stats.bytes_done >= SETTLED) {
                ky::testing::screenshot(window.interp(), "classic-slow-destination");
                looked = true;
            }
            return window.transfers_done == 1;
        },
        std::chrono::seconds(120)));
    ASSERT_TRUE(drain(window));
    EXPECT_EQ(window._state, "complete");
    EXPECT_GT(slow.held(), 0) << "the destination never held a chunk";

    const std::vector<ShownStats>& shown = window.shown;
    const auto first =
        std::find_if(shown.begin(), shown.end(), [](const ShownStats& s) { return s.stats.bytes_done > 0; });
    const auto whole =
        std::find_if(first, shown.end(), [](const ShownStats& s) { return s.stats.bytes_done >= SIZE; });
    const auto settled =
        std::find_if(first, whole, [](const ShownStats& s) { return s.stats.bytes_done >= SETTLED; });
    ASSERT_NE(settled, whole) << "no line showed the copy settled";
    // Seconds of the engine's clock since the first line that counted a byte.
    const auto seconds = [&](std::chrono::steady_clock::time_point at) {
        return std::chrono::duration<double>(at - first->at).count() / FACTOR;
    };
    const double end = seconds(whole != shown.end() ? whole->at : *window.ended);
    const double pace = static_cast<double>(SIZE - settled->stats.bytes_done) / (end - seconds(settled->at));
    int blank = 0, judged = 0, true_enough = 0;
    for (auto line = first; line != whole; ++line) {
        const double at = seconds(line->at);
        const bool no_speed = line->line.find(" 0 B/s") != std::string::npos;
        const bool no_time = line->line.find("Calculating time remaining") != std::string::npos && line >= settled;
        if ((no_speed || no_time) && ++blank <= 3)
            ADD_FAILURE() << "at " << at << " s of copying: " << line->line;
        if (line < settled) continue;
        ++judged;
        const double speed = line_speed(line->line);
        if (speed >= pace * 2 / 3 && speed <= pace * 4 / 3)
            ++true_enough;
        else if (judged - true_enough <= 3)
            std::printf("  at %.2f s of copying: %s\n", at, line->line.c_str());
    }
    std::printf("%.0f bytes/s moved; %d of %d speeds true enough, %zu lines while bytes flowed\n", pace,
                true_enough, judged, static_cast<std::size_t>(whole - first));
    EXPECT_GE(judged, 20);
    EXPECT_GE(true_enough, 0.9 * judged) << true_enough << " of " << judged << " speeds true enough";
}

// A disk that writes 150,000 or 200,000 bytes a second, shared by the window's three workers as the
// system's write-back shares a slow disk among its writers: it writes every chunk it holds at once,
// each at an equal share of its pace, so after the workers' first small chunks go into its cache
// each one's chunk of a megabyte takes 21 s (or 16 s), the three done together, and no byte is
// shown moving in between. The engine and the window's figures share one clock, four times as fast
// as real time. From the first line that counts a byte until every byte is counted, no line says
// "0 B/s", and once the disk holds the copy at its pace, none says "Calculating time remaining";
// every file is saved once, whole.
TEST_F(ClassicTransferEndToEnd, ADiskSharedByTheWorkersIsNeverShownWithoutASpeedWhileItWrites) {
    constexpr double FACTOR = 0.25;
    for (const pull_engine::testing::SharedDiskCopy& row : pull_engine::testing::shared_disk_copies()) {
        SCOPED_TRACE(row.name);
        std::int64_t size = 0;
        for (const auto& [name, bytes] : row.files) size += bytes;
        std::filesystem::remove_all(dest());
        std::filesystem::remove_all(socket_dir_.path() / "media");
        serve_sparse_files(row.files);
        const auto clock = std::make_shared<ky::testing::SharedScaledClock>(FACTOR);
        const pull_engine::testing::SlowDestination disk(
            row.rate, clock, pull_engine::testing::SlowDestination::Sharing::at_once);
        ClassicServices services = end_to_end_services();
        services.clock = clock;
        services.make_controller = [inner = services.make_controller,
                                    disk](pull_engine::TransferOptions options) {
            return inner(disk.apply(std::move(options)));
        };
        StatsWindow window(std::move(services));
        ASSERT_TRUE(scan_and_start_everything(window, row.files.size()));
        // A look at the line while the first chunks of a megabyte wait for the disk.
        bool looked = false;
        ASSERT_TRUE(pump_until(
            window.interp(),
            [&] {
                if (!looked && !window.shown.empty() && window.shown.back().stats.bytes_done > 0 &&
                    std::chrono::steady_clock::now() - window.shown.front().at >= std::chrono::seconds(4)) {
                    ky::testing::screenshot(window.interp(), "classic-shared-disk-waiting-" +
                                                                 std::to_string(static_cast<int>(row.rate)));
                    looked = true;
                }
                return window.transfers_done == 1;
            },
            std::chrono::seconds(120)));
        ASSERT_TRUE(drain(window));
        EXPECT_EQ(window._state, "complete");
        EXPECT_GT(disk.held(), 0) << "the disk never held a chunk";
        pull_engine::testing::expect_each_saved_once(dest(), row.files);

        const std::vector<ShownStats>& shown = window.shown;
        const auto first = std::find_if(shown.begin(), shown.end(),
                                        [](const ShownStats& s) { return s.stats.bytes_done > 0; });
        const auto whole =
            std::find_if(first, shown.end(), [&](const ShownStats& s) { return s.stats.bytes_done >= size; });
        const auto settled = std::find_if(
            first, whole, [&](const ShownStats& s) { return s.stats.bytes_done >= row.settled; });
        ASSERT_NE(settled, whole) << "no line showed the copy settled";
        int blank = 0;
        for (auto line = first; line != whole; ++line) {
            const bool no_speed = line->line.find(" 0 B/s") != std::string::npos;
            const bool no_time =
                line->line.find("Calculating time remaining") != std::string::npos && line >= settled;
            if ((no_speed || no_time) && ++blank <= 3)
                ADD_FAILURE() << "at " << std::chrono::duration<double>(line->at - first->at).count() / FACTOR
                              << " s of copying: " << line->line;
        }
        std::printf("%s: %zu lines while bytes flowed, %d without a speed or time left\n", row.name,
                    static_cast<std::size_t>(whole - first), blank);
        EXPECT_GE(whole - settled, 20) << "too few lines once the copy settled";
        window.destroy();
    }
}

// Bytes that stop coming in the middle of a video while the phone stays plugged in: its file
// service holds every request from the second megabyte on (each read cut by the device layer's
// limit and asked again in vain on a new connection, until the engine's watch ends the run), or
// the destination takes no write for 130 s. The window's figures and the engine share one clock,
// several times as fast as real time. From 30 s after the newest byte on, no line tells a speed or
// a time left, as if the copy moved.
TEST_F(ClassicTransferEndToEnd, BytesThatStopComingLeaveNoSpeedAndNoTimeLeft) {
    serve_sparse_files({{"IMG_0001.MOV", 16 << 20}});
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "reads held" : "a destination that takes no write for 130 s");
        std::filesystem::remove_all(dest());
        constexpr double STALLED_FACTOR = 0.2;
        const pull_engine::testing::StalledDestination disk(dest(), 2 << 20, 130, STALLED_FACTOR);
        const double factor = held ? pull_engine::testing::UNANSWERED_FACTOR : STALLED_FACTOR;
        const std::shared_ptr<const EventClock> clock =
            held ? pull_engine::testing::unanswered_reads_clock() : disk.clock();
        ClassicServices services = end_to_end_services();
        services.clock = clock;
        services.make_controller = [inner = services.make_controller, clock, disk,
                                    held](pull_engine::TransferOptions options) {
            if (!held) return inner(disk.apply(std::move(options)));
            options.clock = clock;
            return inner(std::move(options));
        };
        std::optional<phone_bridge::ScopedBackend> quick;
        StatsWindow window(std::move(services));
        before_start = [&] {
            if (!held) return;
            quick.emplace(pull_engine::testing::short_request_limit());
            phone_->set_fault(udid, {{"delay_ms", {{"afc", 100}}}});
        };
        ASSERT_TRUE(scan_and_start_everything(window, 1));
        if (held) {
            ASSERT_TRUE(pump_until(
                window.interp(),
                [&] { return !window.shown.empty() && window.shown.back().stats.bytes_done >= 1 << 20; },
                std::chrono::seconds(90)))
                << "the line never counted the first megabyte";
            phone_->set_fault(udid, {{"stall", {{"service", "afc"}, {"after_requests", 0}}}});
        }
        ASSERT_TRUE(pump_until(
            window.interp(), [&] { return window.transfers_done == 1; }, std::chrono::seconds(150)));
        ASSERT_TRUE(drain(window));
        phone_->set_fault(udid, {{"stall", nullptr}, {"delay_ms", nullptr}});

        ASSERT_FALSE(window.shown.empty());
        std::int64_t most = -1;
        auto grew = window.shown.front().at;  // when the bytes last grew
        int still = 0, moving = 0;
        for (const ShownStats& line : window.shown) {
            if (line.stats.bytes_done > most) {
                most = line.stats.bytes_done;
                grew = line.at;
            }
            // Seconds of the shared clock, and one more: a line is handled a moment after its
            // figures were taken.
            const double after = std::chrono::duration<double>(line.at - grew).count() / factor;
            if (after <= 31.0) continue;
            ++still;
            const bool told = line_speed(line.line) > 0 || line_seconds_left(line.line);
            if (told && ++moving <= 3) ADD_FAILURE() << after << " s after the newest byte: " << line.line;
        }
        std::printf("%zu lines; %d of them 30 s or more after the newest byte, %d as if the copy moved\n",
                    window.shown.size(), still, moving);
        EXPECT_GE(still, 10) << "the bytes never stood still for long";
        EXPECT_EQ(moving, 0);
        window.destroy();
    }
}

void ClassicTransferEndToEnd::expect_a_time_left_of_what_is_read_only(bool saved_first) {
    constexpr std::int64_t photo = 256 << 10;
    std::map<std::string, std::int64_t> files{{"IMG_0000.MOV", std::int64_t{32} << 20}};
    for (int i = 1; i <= 50; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
        files[name] = photo;
    }
    serve_sparse_files(files);
    // The video and the first 10 photos by name, saved by a quick first copy.
    std::vector<pull_engine::transfer_item> saved;
    for (const auto& [name, size] : files)
        if (saved.size() < 11) saved.emplace_back("/DCIM/100APPLE/" + name, size);
    {
        pull_engine::TransferController first({.items = saved, .dest_root = dest().string(), .device_id = udid});
        ASSERT_EQ(first.run().copied, 11);
    }

    StatsWindow window(end_to_end_services());
    before_start = [&] {
        std::stable_partition(window.last_scan_items.begin(), window.last_scan_items.end(),
                              [&](const pull_engine::transfer_item& item) {
                                  return (std::find(saved.begin(), saved.end(), item) != saved.end()) ==
                                         saved_first;
                              });
        phone_->set_fault(udid, {{"delay_ms", {{"afc", 100}}}});
    };
    ASSERT_TRUE(scan_and_start_everything(window, files.size()));
    ASSERT_TRUE(pump_until(
        window.interp(), [&] { return window.transfers_done == 1; }, std::chrono::seconds(150)));
    ASSERT_TRUE(drain(window));
    EXPECT_EQ(window._state, "complete");
    ASSERT_FALSE(window.shown.empty());
    EXPECT_EQ(window.shown.back().stats.files_done, 51);

    const auto last = std::find_if(window.shown.begin(), window.shown.end(), [](const ShownStats& s) {
        return s.stats.files_done == s.stats.files_total || s.stats.bytes_done >= s.stats.bytes_total;
    });
    const auto reading = std::find_if(window.shown.begin(), window.shown.end(),
                                      [](const ShownStats& s) { return s.stats.bytes_per_second > 0; });
    ASSERT_NE(last, window.shown.end());
    ASSERT_NE(reading, window.shown.end());
    const auto settled = std::chrono::milliseconds(static_cast<int>((pull_engine::RunFigures::MIN_READING + 1.0) * 1000));
    const auto from = std::max(window.shown.front().at + std::chrono::seconds(3), reading->at + settled);
    int checked = 0, true_enough = 0, too_high = 0;
    for (auto line = window.shown.begin(); line != last; ++line) {
        const double left = std::chrono::duration<double>(last->at - line->at).count();
        const std::optional<double> told = line_seconds_left(line->line);
        if (told && *told > 3 * left + 1 && left >= 2.0 && ++too_high <= 3)
            ADD_FAILURE() << "above 3 times the " << left << " s really left: " << line->line;
        if (line->at < from || left < 2.0) continue;
        ++checked;
        // The line tells whole seconds.
        if (told && *told <= 2 * left + 1) ++true_enough;
        else if (checked - true_enough <= 3) std::printf("%.1f s really left: %s\n", left, line->line.c_str());
    }
    std::printf("%d of %d lines true enough\n", true_enough, checked);
    EXPECT_EQ(too_high, 0);
    EXPECT_GE(checked, 12);
    EXPECT_GE(true_enough, 0.9 * checked) << true_enough << " of " << checked;
}

TEST_F(ClassicTransferEndToEnd, NewPhotosBeforeSavedItemsGetATimeLeftOfWhatIsReadOnly) {
    expect_a_time_left_of_what_is_read_only(false);
}

TEST_F(ClassicTransferEndToEnd, SavedItemsBeforeNewPhotosGetATimeLeftOfWhatIsReadOnly) {
    expect_a_time_left_of_what_is_read_only(true);
}

TEST_F(ClassicTransferEndToEnd, AScannedPhoneIsSavedIntoTheFolderWithOneReceipt) {
    TransferWindow window(end_to_end_services());
    ASSERT_TRUE(scan_and_transfer_everything(window, 4));
    ky::testing::screenshot(window.interp(), "classic-transfer-done");

    EXPECT_EQ(text(window, window.status_label), "Your memories are home.");
    EXPECT_EQ(window.detail_var->text(),
              "4 files copied · 0 verified from earlier transfers. Open your folder to enjoy them.");
    EXPECT_EQ(text(window, window.percent_label), "100%");
    EXPECT_EQ(window._state, "complete");
    const std::vector<std::string> good = log_lines(window, "good");
    EXPECT_NE(std::find(good.begin(), good.end(), "Transfer finished successfully."), good.end());
    EXPECT_TRUE(issue_rows(window).empty());

    // Every file is in the folder at its phone size; each was reported as saved.
    std::map<std::string, std::string> saved;
    for (const auto& [remote, size] : window.last_scan_items) {
        const std::filesystem::path local = dest() / std::filesystem::path(remote).filename();
        ASSERT_TRUE(std::filesystem::is_regular_file(local)) << local;
        EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(local)), size) << local;
        saved[remote] = local.string();
    }
    EXPECT_EQ(window._saved_previews, saved);
    std::vector<std::string> requested = requests_->paths();
    std::sort(requested.begin(), requested.end());
    std::vector<std::string> locals;
    for (const auto& [remote, local] : saved) locals.push_back(local);
    std::sort(locals.begin(), locals.end());
    EXPECT_EQ(requested, locals);

    // One receipt, with its header and one row per file, offered by the report button.
    const std::vector<std::filesystem::path> found = receipts();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(std::regex_match(found[0].filename().string(),
                                 std::regex(R"(transfer_20260615_090507_[0-9a-f]{8}\.csv)")));
    std::ifstream receipt(found[0]);
    std::vector<std::string> rows;
    for (std::string line; std::getline(receipt, line);) rows.push_back(line);
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& [remote, local] : saved) {
        const auto row = std::find_if(rows.begin() + 1, rows.end(), [&](const std::string& r) {
            return r.starts_with(remote + "," + local + ",");
        });
        ASSERT_NE(row, rows.end()) << remote;
        EXPECT_NE(row->find(",complete,"), std::string::npos) << *row;
    }
    EXPECT_EQ(window._manifest_path, found[0]);
    EXPECT_EQ(option(window, window.report_btn, "-state"), "normal");
    EXPECT_TRUE(phone_->wait_until_no_connections(udid, std::chrono::seconds(10)));
}

// The program's scan and receipt, and its engine with `free_bytes` answering how much room the
// destination has, on the engine's thread while it gets ready.
ClassicServices with_free_space(ClassicServices made, std::function<std::uintmax_t()> free_bytes) {
    made.make_controller = [inner = made.make_controller,
                            free_bytes = std::move(free_bytes)](pull_engine::TransferOptions options) {
        options.free_bytes = [free_bytes](const std::filesystem::path&) { return free_bytes(); };
        return inner(std::move(options));
    };
    return made;
}

// A returning person's copy onto a nearly full folder: three photos saved by a first copy, then all
// four chosen with a new one that does not fit. The engine refuses the run and fails every item,
// the saved ones too; the window blames the new one alone, in its line and its list, and a retry
// would copy only it.
TEST_F(ClassicTransferEndToEnd, AFolderTooSmallForTheNewItemBlamesItAlone) {
    std::map<std::string, std::int64_t> files{
        {"IMG_0001.JPG", 4096}, {"IMG_0002.JPG", 4096}, {"IMG_0003.JPG", 4096}};
    serve_sparse_files(files);
    std::atomic<bool> full{false};
    TransferWindow window(with_free_space(
        end_to_end_services(), [&full]() -> std::uintmax_t { return full ? 0 : std::uintmax_t{1} << 40; }));
    ASSERT_TRUE(scan_and_transfer_everything(window, 3));
    ASSERT_EQ(window._state, "complete");

    files["IMG_0004.JPG"] = 8192;
    serve_sparse_files(files);
    full = true;
    ASSERT_TRUE(scan_and_start_everything(window, 4));
    ASSERT_TRUE(pump_until(
        window.interp(), [&] { return window.transfers_done == 2; }, std::chrono::seconds(120)));
    ASSERT_TRUE(drain(window));

    ASSERT_TRUE(window.last_done->summary);
    ASSERT_EQ(window.last_done->summary->errors.size(), 1u);
    const std::string refusal = window.last_done->summary->errors[0];
    EXPECT_TRUE(refusal.starts_with("The destination needs ")) << refusal;
    EXPECT_EQ(text(window, window.status_label), "Your transfer needs attention.");
    EXPECT_EQ(window.detail_var->text(),
              "0 copied · 0 verified from earlier transfers · 1 failed. Review the details below.");
    EXPECT_EQ(issue_rows(window), (std::vector<std::vector<std::string>>{{"IMG_0004.JPG", refusal},
                                                                         {"Transfer / recovery", refusal}}));
    EXPECT_EQ(window._failed_items, (std::vector<transfer_item>{{"/DCIM/100APPLE/IMG_0004.JPG", 8192}}));
}

// A run that writes no row leaves no receipt and offers none, however it ends before its first
// file: a Stop or the phone's loss while the engine gets ready, or a folder without room.
TEST_F(ClassicTransferEndToEnd, ARunThatWritesNoRowLeavesNoReceipt) {
    struct Row {
        const char* name;
        std::function<void(TransferWindow&)> while_preparing;  // none: the folder has no room
    };
    const Row rows[] = {
        {"Stop while the engine gets ready", [](TransferWindow& window) { window._on_stop(); }},
        {"the phone lost while the engine gets ready",
         [this](TransferWindow& window) {
             phone_->unplug(udid);
             window._presence_probe_changed(window._presence_generation, false);
         }},
        {"a folder without room", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dest());
        serve_sparse_files({{"IMG_0001.JPG", 4096}, {"IMG_0002.JPG", 4096}});
        Event preparing, go_on;
        TransferWindow window(with_free_space(end_to_end_services(), [&]() -> std::uintmax_t {
            if (!row.while_preparing) return 0;
            preparing.set();
            go_on.wait(60);
            return std::uintmax_t{1} << 40;
        }));
        // Whatever fails below, the engine is not left waiting.
        const std::shared_ptr<void> release(nullptr, [&go_on](void*) { go_on.set(); });
        ASSERT_TRUE(scan_and_start_everything(window, 2));
        if (row.while_preparing) {
            ASSERT_TRUE(pump_until(
                window.interp(), [&] { return preparing.is_set(); }, std::chrono::seconds(60)));
            row.while_preparing(window);
            go_on.set();
        }
        ASSERT_TRUE(pump_until(
            window.interp(), [&] { return window.transfers_done == 1; }, std::chrono::seconds(120)));
        ASSERT_TRUE(drain(window));

        ASSERT_TRUE(window.last_done->summary);
        EXPECT_EQ(window.last_done->summary->copied, 0);
        EXPECT_EQ(receipts(), std::vector<std::filesystem::path>{});
        EXPECT_FALSE(window.last_done->manifest_path);
        EXPECT_FALSE(window._manifest_path);
        EXPECT_EQ(option(window, window.report_btn, "-state"), "disabled");
        window.destroy();
    }
}

// A phone file named .HEIC that the converter cannot read, copied with conversion on three
// times: the folder holds it once, the Issues and Activity tabs say it was saved without its JPEG
// and why, and it is never left failed for "Retry failed files" to copy a second time.
TEST_F(ClassicTransferEndToEnd, AHeicThatCannotBeConvertedIsSavedOnceAndToldWhy) {
    const std::filesystem::path media = socket_dir_.path() / "media";
    std::filesystem::create_directories(media / "DCIM" / "100APPLE");
    ky::testing::write_file(media / "DCIM" / "100APPLE" / "IMG_0065.HEIC", "these bytes are no HEIC photo");
    simphone::Scenario scenario;
    scenario.phones.push_back(simphone::make_phone(udid, media, {{"DeviceName", "Test iPhone"}}));
    start_phone(std::move(scenario));
    const std::string reason =
        "This photo was saved as HEIC; it could not be converted to JPEG: the file is not a HEIC photo the "
        "converter can read. Detail: ";

    TransferWindow window(end_to_end_services());
    window.heic_var->set(true);
    ASSERT_TRUE(scan_and_transfer_everything(window, 1));
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        if (run > 1) {
            ky::testing::click(window.interp(), window.transfer_btn, 10, 10);
            ASSERT_TRUE(pump_until(
                window.interp(), [&] { return window.transfers_done == run; }, std::chrono::seconds(120)));
            ASSERT_TRUE(drain(window));
        }
        window.interp().call({window.tabs, "select", window.issues_tab});
        ky::testing::screenshot(window.interp(), "classic-unconverted-heic-" + std::to_string(run));
        EXPECT_EQ(window._state, "complete");
        EXPECT_TRUE(window._failed_items.empty());
        EXPECT_EQ(option(window, window.retry_btn, "-state"), "disabled");
        const auto rows = issue_rows(window);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], "IMG_0065.HEIC");
        EXPECT_EQ(rows[0][1].substr(0, reason.size()), reason);
        // The done card points to the row, and the caption above it counts it.
        EXPECT_EQ(text(window, window.status_label), "Your memories are home.");
        EXPECT_EQ(window.detail_var->text(),
                  run == 1 ? "1 files copied · 0 verified from earlier transfers · 1 saved without JPEG (see "
                             "Needs attention). Open your folder to enjoy them."
                           : "0 files copied · 1 verified from earlier transfers · 1 saved without JPEG (see "
                             "Needs attention). Open your folder to enjoy them.");
        EXPECT_EQ(text(window, window.issues_caption),
                  "All selected files were saved. 1 photo was saved as HEIC without its JPEG; the list below "
                  "says why.");
        const std::vector<std::string> warnings = log_lines(window, "warn");
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& line) {
            return line.starts_with("IMG_0065.HEIC: " + reason);
        }));
        std::vector<std::string> on_disk;
        for (const auto& entry : std::filesystem::directory_iterator(dest()))
            if (entry.is_regular_file() && entry.path().extension() != ".csv")
                on_disk.push_back(entry.path().filename().string());
        EXPECT_EQ(on_disk, std::vector<std::string>{"IMG_0065.HEIC"});
    }
}

// Names holding a line feed, a carriage return, a tab and an escape, and a phone's name holding a
// line feed and a tab (its values travel in XML, which has no escape character): every line of
// the Activity tab and of the log file begins as the program's lines do, the lines about the
// files show the names with their control characters escaped, and the copies and the receipt keep
// the files and names as the phone has them.
TEST_F(ClassicTransferEndToEnd, NamesWithControlCharactersKeepEveryLogLineOneLine) {
    const std::filesystem::path media = socket_dir_.path() / "media";
    simphone::write_control_character_media(media, KY_SIMPHONE_SCENARIOS "/media/one-usb/DCIM/100APPLE/IMG_0002.JPG");
    simphone::Scenario scenario;
    scenario.phones.push_back(simphone::make_phone(udid, media, {{"DeviceName", "Kid's\niPhone\t15"}}));
    start_phone(std::move(scenario));
    const std::filesystem::path log_path = socket_dir_.path() / "Kestrelyn.log";
    std::optional<ky::testing::ScopedLogFile> log_file(std::in_place, log_path);
    const auto& names = simphone::control_character_names();

    TransferWindow window(end_to_end_services());
    ASSERT_TRUE(scan_and_transfer_everything(window, names.size()));
    EXPECT_EQ(window._state, "complete");
    log_file.reset();

    // The Activity tab: each line starts with its time, and each file has its own "Saved:" line.
    const std::string activity = window.interp().call({window.log, "get", "1.0", "end-1c"}).text();
    std::set<std::string> lines;
    std::istringstream activity_lines(activity);
    for (std::string line; std::getline(activity_lines, line, '\n');) {
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d  \S.*)"))) << line;
        EXPECT_EQ(line.find_first_of("\r\t\x1b"), std::string::npos) << line;
        lines.insert(line.substr(10));
    }
    for (const auto& file : names) EXPECT_EQ(lines.count("Saved: " + file.shown), 1u) << file.character;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Connected by USB: Kid's\\niPhone\\t15 (iOS ") == 0;
    })) << "the phone's name";

    // The log file: every line is a record of its own, as the program writes them.
    std::set<std::string> records;
    for (const ky::testing::LogRecord& record : ky::testing::read_log(log_path)) {
        EXPECT_EQ(record.trace, "") << "lines after " << record.line;
        EXPECT_EQ(record.line.find_first_of("\r\t\x1b"), std::string::npos) << record.line;
        records.insert(record.line);
    }
    for (const auto& file : names)
        EXPECT_EQ(records.count("INFO gui: Saved: " + file.shown), 1u) << file.character;

    // The receipt names each phone file exactly; its copy is on disk, whole, under the name the
    // engine gives it there (control characters never reach a file name on the PC).
    const std::vector<std::filesystem::path> found = receipts();
    ASSERT_EQ(found.size(), 1u);
    const auto rows = ky::testing::receipt_records(ky::testing::read_file(found[0]));
    ASSERT_EQ(rows.size(), names.size() + 1);
    std::set<std::string> remotes, locals;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        remotes.insert(rows[i][0]);
        locals.insert(rows[i][1]);
        const std::filesystem::path local = rows[i][1];
        EXPECT_EQ(local.parent_path(), dest());
        EXPECT_EQ(local.filename().string().find_first_of("\\\n\r\t\x1b"), std::string::npos) << local;
        EXPECT_EQ(ky::testing::read_file(local),
                  ky::testing::read_file(media / "DCIM" / "100APPLE" / std::filesystem::path(rows[i][0]).filename()))
            << local;
    }
    std::set<std::string> expected_remotes;
    for (const auto& file : names) expected_remotes.insert("/DCIM/100APPLE/" + file.name);
    EXPECT_EQ(remotes, expected_remotes);
    std::set<std::string> on_disk;
    for (const auto& entry : std::filesystem::directory_iterator(dest()))
        if (entry.is_regular_file() && entry.path() != found[0]) on_disk.insert(entry.path().string());
    EXPECT_EQ(on_disk, locals);
}

}  // namespace
}  // namespace ky::classic
