#pragma once
// A WebDesk over fakes of every neighbour, its data folder a temporary one.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/webdesk/fakes.h"
#include "webdesk/web_desk.h"

namespace ky::webdesk::testing {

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
        neighbours.app_data = data_.path();
        neighbours.clock = clock_;
        neighbours.local_time = [this] { return local_time_; };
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

    ky::testing::TempDir data_;
    std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
    std::shared_ptr<FastClock> clock_ = std::make_shared<FastClock>();
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
    FakeWatch* watch_ = nullptr;
    RecordingThumbs* thumbs_ = nullptr;
    std::string thumbs_dir_;
    std::atomic<int> launch_asked_{0};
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
