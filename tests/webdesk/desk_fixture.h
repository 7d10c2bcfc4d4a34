#pragma once
// A WebDesk over fakes of every neighbour, its data folder a temporary one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/webdesk/fakes.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk::testing {

struct ScannedFile {
    std::string path;
    std::int64_t size;
    std::string date;  // "YYYY-MM-DD" or ""
};

// A scan result of these files, counted by kind.
inline dcim_scan::scan_result library_of(const std::vector<ScannedFile>& files) {
    std::vector<MediaItem> items;
    dcim_scan::ScanCounts counts;
    for (const ScannedFile& file : files) {
        std::optional<photo_catalog::CalendarDate> date;
        if (!file.date.empty()) {
            date = photo_catalog::CalendarDate{
                std::chrono::year{std::stoi(file.date.substr(0, 4))},
                std::chrono::month{static_cast<unsigned>(std::stoi(file.date.substr(5, 2)))},
                std::chrono::day{static_cast<unsigned>(std::stoi(file.date.substr(8, 2)))}};
        }
        items.emplace_back(file.path, file.size, date);
        ++counts.total;
        ++(items.back().is_photo() ? counts.photos : counts.videos);
    }
    dcim_scan::scan_result result;
    result.device_info.Name = "Anna's iPhone";
    result.items = std::move(items);
    result.scan_counts = counts;
    return result;
}

// A transfer that only records a stop.
class StoppableTransfer : public Transfer {
  public:
    pull_engine::transfer_summary run() override { return {}; }
    void stop() override { stopped = true; }
    void pause() override {}
    void resume() override {}
    std::vector<pull_engine::transfer_item> failed_items() const override { return {}; }
    std::atomic<bool> stopped{false};
};

class DeskFixture : public ::testing::Test {
  protected:
    // Neighbours of fakes; the made watch and thumbs are kept in watch_ and thumbs_.
    Neighbours fakes() {
        Neighbours neighbours;
        neighbours.make_thumbs = [this](const std::string& cache_dir, ThumbReady on_ready) {
            thumbs_dir_ = cache_dir;
            auto made = std::make_unique<RecordingThumbs>(std::move(on_ready), calls_);
            thumbs_ = made.get();
            return made;
        };
        neighbours.make_watch = [this](WatchCallback callback) {
            auto made = std::make_unique<FakeWatch>(std::move(callback), calls_);
            watch_ = made.get();
            return made;
        };
        neighbours.launch_at_login = [this] {
            ++launch_asked_;
            return true;
        };
        neighbours.get_log_path = [] { return std::optional<std::filesystem::path>(); };
        neighbours.scan_media = [this](const dcim_scan::ScanOptions& options) {
            ++scans_started_;
            return scanner_(options);
        };
        neighbours.app_data = data_.path();
        neighbours.clock = clock_;
        neighbours.local_time = [this] {
            if (local_time_hook) local_time_hook();
            return local_time_;
        };
        return neighbours;
    }

    std::shared_ptr<WebDesk> make_desk(bool demo = false, bool background = false) {
        auto desk = std::make_shared<WebDesk>(demo, background, fakes());
        desk->window = host_;
        return desk;
    }

    // Runs the pump on a thread of the test's own until stop_pump().
    void start_pump(const std::shared_ptr<WebDesk>& desk) {
        pump_ = std::jthread([desk] { desk->_pump(); });
    }
    void stop_pump(const std::shared_ptr<WebDesk>& desk) {
        desk->_closing = true;
        if (pump_.joinable()) pump_.join();
    }
    // Waits until the pump has finished two more cycles: everything posted before is out.
    void wait_cycles() { ASSERT_TRUE(clock_->wait_sleeps(clock_->sleeps(), 2)); }

    // Takes batches until `until` (a pair) has arrived, at most `trace_limit`; the trace keeps the
    // pairs whose order is fixed across batches: event-mode pairs, and the activity lines.
    struct Trace {
        Value events = Value::array();
        std::vector<std::string> logs;
    };
    Trace trace_until(WebDesk& desk, const Value& until = nullptr) {
        if (until.is_null()) return trace_until(desk, std::function<bool(const Value&)>());
        Trace trace = trace_until(desk, [&until](const Value& pair) { return pair == until; });
        return trace;
    }
    // The same, until a pair for which `done` is true; an empty `done` takes one batch.
    Trace trace_until(WebDesk& desk, const std::function<bool(const Value&)>& done) {
        Trace trace;
        const auto deadline = std::chrono::steady_clock::now() + trace_limit;
        bool seen = !done;
        do {
            for (const Value& pair : desk._take_batch()) {
                const std::string kind = pair[0];
                if (done && done(pair)) seen = true;
                if (kind == "log") {
                    for (const Value& line : pair[1]) trace.logs.push_back(line);
                } else if (kind != "device" && kind != "scan" && kind != "scan_wait" && kind != "thumbs" &&
                           kind != "saved") {
                    trace.events.push_back(pair);
                }
            }
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (!seen && std::chrono::steady_clock::now() < deadline);
        EXPECT_TRUE(seen) << "the awaited pair never arrived; got " << trace.events.dump();
        return trace;
    }

    // How long trace_until waits before it fails: the fakes answer at once.
    std::chrono::milliseconds trace_limit = std::chrono::seconds(10);
    ky::testing::TempDir data_;
    // The scan: by default a library of one photo.
    std::function<dcim_scan::scan_result(const dcim_scan::ScanOptions&)> scanner_ =
        [](const dcim_scan::ScanOptions&) {
            return library_of({{"/DCIM/100APPLE/IMG_0001.JPG", 100, "2024-05-01"}});
        };
    std::atomic<int> scans_started_{0};
    std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
    std::shared_ptr<FastClock> clock_ = std::make_shared<FastClock>();
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
    FakeWatch* watch_ = nullptr;
    RecordingThumbs* thumbs_ = nullptr;
    std::string thumbs_dir_;
    std::atomic<int> launch_asked_{0};
    // Runs each time an activity line asks for the time; set it before any line can be written.
    std::function<void()> local_time_hook;
    std::tm local_time_ = [] {
        std::tm time{};
        time.tm_hour = 14;
        time.tm_min = 3;
        time.tm_sec = 7;
        return time;
    }();
    std::jthread pump_;
};

}  // namespace ky::webdesk::testing
