// ThumbService through the real device layer against the simulated phone with pictures.

#include <gtest/gtest.h>

#include <csignal>

#include "previews/thumb_service.h"
#include "tests/previews/thumb_service_support.h"
#include "tests/simphone/simphone.h"

namespace ky::thumbs::testing {
namespace {

namespace fs = std::filesystem;
const std::string UDID = "00008030-001A2B3C4D5E6F70";
// The two colours tell the sources apart: red stands for the phone's own thumbnails, green for the
// photo files. near() allows each channel to differ by up to 12, which absorbs JPEG loss but can't
// confuse the two.
const ky::testing::Pixel RED{210, 30, 30}, GREEN{40, 190, 60};

std::pair<int, int> jpeg_size(const std::string& jpeg) {
    const auto header = ky::testing::read_jpeg_header(jpeg);
    return {header.width, header.height};
}

class ThumbServiceSimPhone : public ::testing::Test {
  protected:
    ThumbServiceSimPhone() {
        // Writing to a socket whose other end has closed raises SIGPIPE, which by default ends the
        // process; ignored, it becomes an ordinary write error.
        std::signal(SIGPIPE, SIG_IGN);
        const fs::path scenario_file = fs::path(SIMPHONE_SCENARIOS) / "photos.json";
        phone = simphone::SimPhone::start({.scenario = simphone::Scenario::load(scenario_file),
                                           .socket_path = dir / "mux.sock",
                                           .control_path = std::nullopt,
                                           .identity = nullptr});
        env.emplace("USBMUXD_SOCKET_ADDRESS", phone->usbmuxd_socket_address().c_str());
        const fs::path media = fs::path(SIMPHONE_SCENARIOS) / "media/photos";
        for (int id = 1; id <= 5; ++id) {
            // The order of the extensions matters: emplace keeps an existing key, so when an id
            // has both a .JPG and a .HEIC file, the .JPG becomes its item.
            for (const char* ext : {".JPG", ".HEIC", ".PNG", ".MOV", ".RAW"}) {
                const std::string path = "/DCIM/100APPLE/IMG_000" + std::to_string(id) + ext;
                // substr(1) drops the leading slash, since joining an absolute path with `/` would
                // discard `media` and look in the root of the disk.
                if (fs::exists(media / path.substr(1))) {
                    items.emplace(
                        id,
                        MediaItem(path, static_cast<std::int64_t>(fs::file_size(media / path.substr(1)))));
                }
            }
        }
        // The empty SessionFactory leaves the opening of sessions to the service itself, unlike
        // the counting factory of ThumbServiceTest. The callback runs on the service's threads, so
        // it touches `ready` only under `lock`.
        service = std::make_unique<ThumbService>(
            dir / "cache",
            [this](std::int64_t id, int size, bool ok, std::uint64_t) {
                const std::lock_guard guard(lock);
                ready.emplace_back(id, size, ok);
                changed.notify_all();
            },
            SessionFactory{},
            ThumbTiming{.idle_close = 20.0,
                        .ensure_step = 0.1,
                        .ensure_timeout = 5.0,
                        .failure_pause = 1.0,
                        .clock = std::make_shared<NoPauseClock>()});
        service->set_library(DeviceTarget{UDID, "USB"}, items);
    }
    // The worker must have ended before the members go, because the callback writes to them
    // through `this`.
    ~ThumbServiceSimPhone() override {
        service->stop();
        EXPECT_TRUE(service->worker_ended().wait(30.0));
    }

    // Counts all reports since the start of the test, as `ready` is never emptied: after five
    // small pictures, four large ones are awaited with 9. After 60 seconds it returns what has
    // arrived, so callers must check the size.
    std::vector<Ready> wait_ready(std::size_t count) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(60), [&] { return ready.size() >= count; });
        return ready;
    }

    // Members are destroyed in reverse order: `service` goes before the lock and list its callback
    // uses, and `dir`, which holds the socket and the cache, goes last.
    ky::testing::TempDir dir;
    std::unique_ptr<simphone::SimPhone> phone;
    std::optional<ky::testing::ScopedEnv> env;
    std::map<std::int64_t, MediaItem> items;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Ready> ready;
    std::unique_ptr<ThumbService> service;
};

TEST_F(ThumbServiceSimPhone, SmallFromThePhoneThumbnailsLargeFromThePhotoFiles) {
    ASSERT_EQ(items.size(), 5u);
    service->want({1, 2, 3, 4, 5});
    auto made = wait_ready(5);
    ASSERT_EQ(made.size(), 5u);
    for (const auto& [id, size, ok] : made) EXPECT_TRUE(ok) << id;
    // The phone's own (red) thumbnails, the larger one, fitted again.
    for (const int id : {1, 2, 4, 5}) {
        const auto path = service->cached(id, SMALL);
        ASSERT_TRUE(path) << id;
        EXPECT_TRUE(near(ky::testing::mean_colour(ky::testing::read_file(*path)), RED)) << id;
        EXPECT_EQ(jpeg_size(ky::testing::read_file(*path)), std::make_pair(360, 270)) << id;
    }
    // Item 3 is left out of the loop above because its small picture comes from the photo file,
    // hence green.
    EXPECT_TRUE(near(ky::testing::mean_colour(ky::testing::read_file(*service->cached(3, SMALL))), GREEN));

    service->want({1, 2, 4, 5}, LARGE);
    made = wait_ready(9);
    ASSERT_EQ(made.size(), 9u);
    // Skips the five small reports. Items 4 and 5 had small pictures from the phone's thumbnails,
    // yet those don't serve for LARGE, so both report false.
    EXPECT_EQ(std::vector<Ready>(made.begin() + 5, made.end()),
              (std::vector<Ready>{{1, LARGE, true}, {2, LARGE, true}, {4, LARGE, false}, {5, LARGE, false}}));
    // The JPEG stored 800x600 with orientation 6 comes out upright, from the (green) photo file.
    const std::string large = ky::testing::read_file(*service->cached(1, LARGE));
    EXPECT_EQ(jpeg_size(large), std::make_pair(600, 800));
    EXPECT_TRUE(near(ky::testing::mean_colour(large), GREEN));
    EXPECT_EQ(jpeg_size(ky::testing::read_file(*service->cached(2, LARGE))), std::make_pair(640, 480));
}

// Through the real device layer, the dropped connection counts as the phone gone, not as a picture
// that cannot be made: the item is made through a new session without being asked for again.
TEST_F(ThumbServiceSimPhone, AConnectionDroppedDuringAReadLeavesNoMarkerAndTheItemIsMadeAgain) {
    // The session lists the thumbnail store, opens the photo, and the first read is dropped.
    phone->set_fault(UDID, {{"drop", {{"service", "afc"}, {"after_requests", 2}, {"times", 1}}}});
    service->want({1}, LARGE);
    EXPECT_EQ(wait_ready(1), (std::vector<Ready>{{1, LARGE, true}}));
    // Shows that the fault was used up; otherwise the test would also pass if no connection had
    // ever been dropped.
    EXPECT_FALSE(phone->faults(UDID).drop);
    EXPECT_FALSE(service->unavailable(1, LARGE));
}

}  // namespace
}  // namespace ky::thumbs::testing
