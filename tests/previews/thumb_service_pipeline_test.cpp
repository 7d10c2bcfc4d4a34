// ThumbService with items in flight between the phone and the cache: stopped, or its session
// lost, while some items are read and wait for their turn and others are not taken yet; and a
// request lost because the phone went away, made once it is back.

#include <gtest/gtest.h>

#include <set>

#include "device/native_device_error.h"
#include "tests/previews/thumb_service_support.h"
#include "tests/support/threads.h"

namespace ky::thumbs::testing {
namespace {

namespace fs = std::filesystem;

const ky::testing::Pixel GREEN{30, 200, 40};

std::string photo_path(int id, const std::string& ext = ".JPG") {
    return "/DCIM/100APPLE/IMG_" + std::to_string(id) + ext;
}

device_link::NativeDeviceError dropped() {
    return device_link::NativeDeviceError("The connection to your iPhone dropped.", std::nullopt, "lost");
}

class ThumbServiceInFlight : public ThumbServiceTest {
  protected:
    static constexpr int ITEMS = 12;
    // One reader and two encoders: at most six items are taken and not yet published.
    static constexpr int AHEAD = 6;

    ThumbServiceInFlight() {
        for (int id = 1; id <= ITEMS; ++id) {
            add(photo_path(id), picture(GREEN));
            entries.emplace_back(id, photo_path(id));
        }
    }

    // Starts the service with item 1's publication held until `publish` is set, so that the
    // items read after it wait in the pipeline; `on_read(id)` runs before each photo is read.
    void start_holding(std::function<void(int)> on_read = {}) {
        phone->set_hook([this, on_read](const std::string& operation, const std::string& argument) {
            if (operation != "fopen") return;
            const int id = std::stoi(argument.substr(argument.rfind('_') + 1));
            {
                const std::lock_guard guard(lock);
                read.push_back(id);
                changed.notify_all();
            }
            if (on_read) on_read(id);
        });
        on_publish = [this](std::int64_t id) {
            if (id == 1) publish.wait();
        };
        start(10.0, ThumbPipeline{.readers = 1, .encoders = 2});
        gate.set();
        service->set_library(DeviceTarget{"S1", "USB"}, library(entries));
        std::vector<std::int64_t> ids;
        for (int id = 1; id <= ITEMS; ++id) ids.push_back(id);
        service->want(ids);
    }

    // Waits until `count` photos were opened; returns the ids in the order they were.
    std::vector<int> wait_read(std::size_t count) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(60), [&] { return read.size() >= count; });
        return read;
    }

    // What the cache holds: each item with a thumbnail (which must be a whole picture), and
    // whether any marker or temporary file is there.
    std::set<std::int64_t> thumbnails() {
        std::set<std::int64_t> made;
        for (int id = 1; id <= ITEMS; ++id) {
            if (const auto path = service->cached(id)) {
                EXPECT_TRUE(near(colour_of(*path), GREEN)) << id;
                made.insert(id);
            }
        }
        for (const auto& entry : fs::directory_iterator(dir.path() / "cache"))
            EXPECT_EQ(entry.path().extension(), ".jpg") << entry.path();
        return made;
    }

    std::vector<std::pair<std::int64_t, std::string>> entries;
    std::vector<int> read;
    Event publish;
};

TEST_F(ThumbServiceInFlight, StoppedWithItemsInFlightPublishesWhatWasReadAndEnds) {
    start_holding();
    // Item 1 waits for its turn to be published, five more are read behind it, and the reader
    // waits for room: a seventh is never opened.
    EXPECT_EQ(wait_read(AHEAD), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    service->stop();
    publish.set();
    ASSERT_TRUE(service->worker_ended().wait(10.0));
    EXPECT_EQ(calls(), (std::vector<Ready>{{1, SMALL, true},
                                           {2, SMALL, true},
                                           {3, SMALL, true},
                                           {4, SMALL, true},
                                           {5, SMALL, true},
                                           {6, SMALL, true}}));
    EXPECT_EQ(thumbnails(), (std::set<std::int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(phone->open_connections(), 0);
    EXPECT_EQ(phone->open_files(), 0);
    EXPECT_TRUE(ky::testing::eventually([] {
        return ky::testing::threads_named("thumbnails") + ky::testing::threads_named("thumbnail-encoder") == 0;
    }));
}

TEST_F(ThumbServiceInFlight, ASessionLostWithItemsInFlightKeepsThemAndMakesTheLostOneAgain) {
    std::atomic<bool> dropped_once = false;
    start_holding([&](int id) {
        if (id == 4 && !dropped_once.exchange(true)) throw dropped();
    });
    // 1 to 3 are read and wait in the pipeline when the session is lost on 4.
    wait_read(4);
    publish.set();
    const auto made = wait_ready(ITEMS);
    std::vector<Ready> expected;
    for (int id = 1; id <= ITEMS; ++id) expected.emplace_back(id, SMALL, true);
    EXPECT_EQ(made, expected);  // 4 went back to the front of the queue, without a marker
    EXPECT_EQ(thumbnails().size(), static_cast<std::size_t>(ITEMS));
    EXPECT_EQ(opened().size(), 2u);
    service->stop();
    ASSERT_TRUE(service->worker_ended().wait(10.0));
    EXPECT_EQ(phone->open_connections(), 0);
    EXPECT_EQ(phone->open_files(), 0);
}

// A backlog opens a second session; items are still published in the order they were asked for.
TEST_F(ThumbServiceTest, TwoReadersPublishInTheOrderTheItemsWereTaken) {
    constexpr int ITEMS = 20;
    std::vector<std::pair<std::int64_t, std::string>> entries_asked;
    std::vector<std::int64_t> ids;
    for (int id = 1; id <= ITEMS; ++id) {
        add(photo_path(id), picture(GREEN));
        entries_asked.emplace_back(id, photo_path(id));
        ids.push_back(id);
    }
    start(10.0, ThumbPipeline{.readers = 2, .encoders = 2});
    service->set_library(DeviceTarget{"S1", "USB"}, library(entries_asked));
    service->want({1}, LARGE);
    service->want(ids);
    // Both readers hold a job and wait for their sessions before any item is read.
    ASSERT_TRUE(ky::testing::eventually([&] { return entries == 2; }));
    gate.set();
    std::vector<Ready> expected{{1, LARGE, true}};
    for (int id = 1; id <= ITEMS; ++id) expected.emplace_back(id, SMALL, true);
    EXPECT_EQ(wait_ready(expected.size()), expected);
    EXPECT_EQ(opened().size(), 2u);
}

// The cable comes out during a read and goes back in a while later: the item in hand is made
// once a session opens again, without the page asking for it again.
TEST_F(ThumbServiceTest, AnItemLostWhenThePhoneWentAwayIsMadeWhenItIsBack) {
    add(photo_path(1), picture(GREEN));
    std::atomic<int> connects = 0;
    phone->set_hook([&](const std::string& operation, const std::string&) {
        if (operation == "connect") ++connects;
        if (operation == "fread" && connects == 1) {
            phone->unplug("S1");
            throw dropped();
        }
    });
    start();
    gate.set();
    service->set_library(DeviceTarget{"S1", "USB"}, library({{1, photo_path(1)}}));
    service->want({1});
    // Sessions that cannot open while it is away cost the request nothing either.
    ASSERT_TRUE(ky::testing::eventually([&] { return connects >= 4; }));
    EXPECT_FALSE(service->unavailable(1));
    EXPECT_TRUE(calls().empty());
    phone->add_device({.serial = "S1"});
    EXPECT_EQ(wait_ready(1), (std::vector<Ready>{{1, SMALL, true}}));
    EXPECT_TRUE(near(colour_of(*service->cached(1)), GREEN));
}

// A request lost with its session goes back to the front of its queue only while the page still
// wants it: not after a want that names other items; a want that names it again makes it once.
TEST_F(ThumbServiceTest, ALostRequestGoesBackOnlyWhileItIsStillWanted) {
    const struct {
        const char* name;
        std::vector<std::int64_t> asked_during_read;
        std::vector<Ready> made;
    } cases[] = {
        {"another item asked", {2}, {{2, SMALL, true}}},
        {"asked again with another", {1, 2}, {{1, SMALL, true}, {2, SMALL, true}}},
    };
    add(photo_path(1), picture(GREEN));
    add(photo_path(2), picture(GREEN));
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        {
            const std::lock_guard guard(lock);
            ready.clear();
            sessions.clear();
        }
        std::atomic<bool> dropped_once = false;
        phone->set_hook([&](const std::string& operation, const std::string&) {
            if (operation == "fread" && !dropped_once.exchange(true)) {
                service->want(each.asked_during_read);
                throw dropped();
            }
        });
        std::filesystem::remove_all(dir.path() / "cache");
        start();
        gate.set();
        service->set_library(DeviceTarget{"S1", "USB"}, library({{1, photo_path(1)}, {2, photo_path(2)}}));
        service->want({1});
        // Put back, 1 would come first: the first calls tell.
        const auto made = wait_ready(each.made.size());
        EXPECT_EQ(std::vector<Ready>(made.begin(), made.begin() + std::min(made.size(), each.made.size())),
                  each.made);
        EXPECT_EQ(opened().size(), 2u);
        service->stop();
        ASSERT_TRUE(service->worker_ended().wait(10.0));
        service.reset();
    }
}

}  // namespace
}  // namespace ky::thumbs::testing
