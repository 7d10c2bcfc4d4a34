// ThumbService over the in-memory phone: queues, waits, sessions, what is made from what, and a
// connection lost in the middle.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>

#include "core/log.h"
#include "device/native_device_error.h"
#include "previews/thumb_cache.h"
#include "tests/previews/thumb_service_support.h"

namespace ky::thumbs::testing {
namespace {

const ky::testing::Pixel GREEN{30, 200, 40}, RED{220, 20, 20}, BLUE{20, 40, 220};

std::string photo_path(int id, const std::string& ext = ".JPG") {
    return "/DCIM/100APPLE/IMG_" + std::to_string(id) + ext;
}

// What the loggers wrote since the test executable started.
std::ostringstream& log_lines() {
    static std::ostringstream* lines = [] {
        auto* stream = new std::ostringstream;
        attach_log_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream));
        return stream;
    }();
    return *lines;
}

TEST_F(ThumbServiceTest, QueuesFollowTheLatestWantAndLargeGoesFirst) {
    std::vector<std::pair<std::int64_t, std::string>> entries;
    for (int id = 1; id <= 11; ++id) {
        add(photo_path(id), picture(GREEN));
        entries.emplace_back(id, photo_path(id));
    }
    start();
    service->set_library(DeviceTarget{"S1", "USB"}, library(entries));
    std::ofstream(*service->path_for(5)) << "cached";  // 5 is cached already

    EXPECT_EQ(service->want({1}), std::vector<std::int64_t>{});
    ASSERT_TRUE(entered.wait(10.0));  // the worker holds job 1 and waits for its session
    EXPECT_EQ(service->want({5, 5, 7}), (std::vector<std::int64_t>{5, 5}));
    EXPECT_EQ(service->want({8, 9}, LARGE), std::vector<std::int64_t>{});
    EXPECT_EQ(service->want({10, 11, 10}), std::vector<std::int64_t>{});  // replaces [7], not the LARGE queue
    gate.set();
    EXPECT_EQ(
        wait_ready(5),
        (std::vector<Ready>{
            {1, SMALL, true}, {8, LARGE, true}, {9, LARGE, true}, {10, SMALL, true}, {11, SMALL, true}}));
    EXPECT_FALSE(service->cached(7));
    EXPECT_EQ(opened().size(), 1u);
    EXPECT_EQ(service->want({1, 2, 1}), (std::vector<std::int64_t>{1, 1}));
}

TEST_F(ThumbServiceTest, EnsureOfCachedMarkedUnknownAndTimedOutItems) {
    add(photo_path(1), picture(GREEN));
    add(photo_path(2), picture(GREEN));
    add(photo_path(3), picture(GREEN));
    start();
    service->set_library(DeviceTarget{"S1", "USB"},
                         library({{1, photo_path(1)}, {2, photo_path(2)}, {3, photo_path(3)}}));
    // Timed out while the session cannot open yet; made and reported afterwards.
    EXPECT_EQ(service->ensure(1, SMALL, 0.05), std::nullopt);
    gate.set();
    EXPECT_EQ(wait_ready(1), (std::vector<Ready>{{1, SMALL, true}}));
    // Cached: the path at once, nothing queued.
    EXPECT_EQ(service->ensure(1), service->path_for(1));
    // Marked: nothing at once, but tried again first; the success is reported and then cached.
    ky::thumbs::_write_marker(*service->none_path(2, SMALL));
    EXPECT_EQ(service->ensure(2, SMALL, 5.0), std::nullopt);
    EXPECT_EQ(wait_ready(2).back(), (Ready{2, SMALL, true}));
    EXPECT_TRUE(service->cached(2));
    // Unknown: waits its whole timeout, gives nothing, and the worker drops the job.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service->ensure(99, SMALL, 0.2), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(service->ensure(3, LARGE), service->path_for(3, LARGE));
    EXPECT_EQ(wait_ready(3).size(), 3u);
}

TEST_F(ThumbServiceTest, ALibraryChangeDuringAMakeWritesAndReportsNothing) {
    add(photo_path(1), picture(GREEN));
    Event reading, go_on;
    phone->set_hook([&](const std::string& operation, const std::string& argument) {
        if (operation == "fopen" && argument == photo_path(1)) {
            reading.set();
            go_on.wait();
        }
    });
    start();
    gate.set();
    const auto items = library({{1, photo_path(1)}});
    service->set_library(DeviceTarget{"S1", "USB"}, items);
    service->want({1});
    ASSERT_TRUE(reading.wait(10.0));
    const auto thumbnail = *service->path_for(1);
    service->set_library(DeviceTarget{"S1", "USB"}, items);
    go_on.set();
    // The same item asked again in the new library is made through the same session.
    service->want({1}, LARGE);
    EXPECT_EQ(wait_ready(1), (std::vector<Ready>{{1, LARGE, true}}));
    EXPECT_FALSE(std::filesystem::exists(thumbnail));
    EXPECT_FALSE(std::filesystem::exists(*service->none_path(1, SMALL)));
    EXPECT_EQ(opened().size(), 1u);
}

// A library change during a make keeps the session for the same target; a job for another
// serial, or the same serial on the other connection type, closes it and opens a new one.
TEST_F(ThumbServiceTest, TheSameTargetReusesItsSessionAnotherOpensANewOne) {
    for (const char* serial : {"S1", "S2"}) {
        for (int id = 1; id <= 6; ++id) add(photo_path(id), picture(GREEN), serial);
    }
    std::atomic<int> hold = 0;  // the id whose read waits for go_on
    Event reading, go_on;
    phone->set_hook([&](const std::string& operation, const std::string& argument) {
        if (operation == "fopen" && argument == photo_path(hold.load())) {
            reading.set();
            go_on.wait();
            go_on.clear();
        }
    });
    start();
    gate.set();
    const struct {
        DeviceTarget next;
        std::size_t sessions;
    } steps[] = {{{"S1", "USB"}, 1}, {{"S2", "USB"}, 2}, {{"S2", "Network"}, 3}};
    service->set_library(DeviceTarget{"S1", "USB"}, library({{1, photo_path(1)}}, "S1"));
    for (int number = 1; number <= 3; ++number) {
        const auto& step = steps[number - 1];
        const int id = 2 * number - 1;  // its make is interrupted by the change to step.next
        hold = id;
        reading.clear();
        service->want({id});
        ASSERT_TRUE(reading.wait(10.0)) << number;
        service->set_library(step.next, library({{id + 1, photo_path(id + 1)}, {id + 2, photo_path(id + 2)}},
                                                step.next.first));
        service->want({id + 1});
        go_on.set();
        EXPECT_EQ(wait_ready(static_cast<std::size_t>(number)).back(), (Ready{id + 1, SMALL, true}));
        EXPECT_EQ(opened().size(), step.sessions) << number;
    }
    EXPECT_EQ(opened(), (std::vector<DeviceTarget>{{"S1", "USB"}, {"S2", "USB"}, {"S2", "Network"}}));
}

TEST_F(ThumbServiceTest, StopWhileWaitingAndWhileMaking) {
    start();
    service->stop();
    EXPECT_TRUE(service->worker_ended().wait(10.0));
    service.reset();

    add(photo_path(1), picture(GREEN));
    add(photo_path(2), picture(GREEN));
    Event reading, go_on;
    phone->set_hook([&](const std::string& operation, const std::string& argument) {
        if (operation == "fopen" && argument == photo_path(1)) {
            reading.set();
            go_on.wait();
        }
    });
    start();
    gate.set();
    service->set_library(DeviceTarget{"S1", "USB"}, library({{1, photo_path(1)}, {2, photo_path(2)}}));
    service->want({1, 2});
    ASSERT_TRUE(reading.wait(10.0));
    service->stop();
    go_on.set();
    EXPECT_TRUE(service->worker_ended().wait(10.0));
    EXPECT_EQ(calls(), (std::vector<Ready>{{1, SMALL, true}}));  // the item in hand ends, no other starts
    EXPECT_EQ(phone->open_connections(), 0);
}

TEST_F(ThumbServiceTest, WhatEachItemIsMadeFrom) {
    const std::string thumbs = std::string(_PHOTODATA);
    // Photos at the size limit and one byte over it.
    add(photo_path(1), picture(GREEN, _MAX_ORIGINAL));
    add(photo_path(2), picture(GREEN, _MAX_ORIGINAL + 1));
    // A photo with phone thumbnails: 0 bytes and one byte over the limit do not qualify; of the
    // two at the limit the first listed (red) wins.
    add(photo_path(3), picture(GREEN));
    add(thumbs + photo_path(3) + "/A.JPG", "");
    add(thumbs + photo_path(3) + "/B.JPG", picture(BLUE, PHONE_THUMBNAIL_LIMIT + 1));
    add(thumbs + photo_path(3) + "/C.JPG", picture(RED, PHONE_THUMBNAIL_LIMIT));
    add(thumbs + photo_path(3) + "/D.JPG", picture(BLUE, PHONE_THUMBNAIL_LIMIT));
    // Raw and video: only from phone thumbnails.
    add(photo_path(4, ".RAW"), "raw bytes");
    add(thumbs + photo_path(4, ".RAW") + "/1.JPG", picture(RED));
    add(photo_path(5, ".RAW"), "raw bytes");
    add(photo_path(6, ".MOV"), "movie bytes");
    add(thumbs + photo_path(6, ".MOV") + "/1.JPG", picture(RED));
    add(photo_path(7), "not a picture");
    start();
    service->set_library(DeviceTarget{"S1", "USB"}, library({{1, photo_path(1)},
                                                             {2, photo_path(2)},
                                                             {3, photo_path(3)},
                                                             {4, photo_path(4, ".RAW")},
                                                             {5, photo_path(5, ".RAW")},
                                                             {6, photo_path(6, ".MOV")},
                                                             {7, photo_path(7)}}));
    const int opens_before = phone->request_count("fopen");
    log_lines().str("");
    service->want({3, 6, 2}, LARGE);  // the worker holds (3, LARGE) until the gate opens
    service->want({3, 4, 5, 6, 7, 1, 2});
    gate.set();
    const auto made = wait_ready(10);
    EXPECT_EQ(made, (std::vector<Ready>{{3, LARGE, true},
                                        {6, LARGE, false},
                                        {2, LARGE, false},
                                        {3, SMALL, true},
                                        {4, SMALL, true},
                                        {5, SMALL, false},
                                        {6, SMALL, true},
                                        {7, SMALL, false},
                                        {1, SMALL, true},
                                        {2, SMALL, false}}));
    EXPECT_TRUE(near(colour_of(*service->cached(3, SMALL)), RED));
    EXPECT_TRUE(near(colour_of(*service->cached(3, LARGE)), GREEN));
    EXPECT_TRUE(near(colour_of(*service->cached(4, SMALL)), RED));
    EXPECT_TRUE(near(colour_of(*service->cached(6, SMALL)), RED));
    EXPECT_EQ(std::filesystem::file_size(*service->none_path(2, SMALL)), 0u);
    // Opened: 3 (large) and 1 from the photo files, C.JPG, 4's and 6's thumbnails, 7. Never the
    // raw files, the video or the photo over the limit.
    EXPECT_EQ(phone->request_count("fopen") - opens_before, 6);
    const std::string logged = log_lines().str();
    EXPECT_NE(logged.find("No preview for IMG_7.JPG: "), std::string::npos) << logged;
    EXPECT_EQ(logged.find("IMG_2.JPG"), std::string::npos) << logged;
    EXPECT_EQ(phone->open_files(), 0);
}

TEST_F(ThumbServiceTest, CacheNamesComeFromTheSerialAsGiven) {
    EXPECT_EQ(_cache_name("00008030-001A2B3C4D5E6F70|/DCIM/100APPLE/IMG_0001.HEIC|70000|360|v1"),
              "70b3c8348ad50a245efb830c852e1a6899eb4fb3");
    start();
    const std::map<std::int64_t, MediaItem> items = {{1, MediaItem("/DCIM/100APPLE/IMG_0001.HEIC", 70000)}};
    service->set_library(DeviceTarget{"00008030-001A2B3C4D5E6F70", "USB"}, items);
    EXPECT_EQ(service->path_for(1), dir / "cache" / "70b3c8348ad50a245efb830c852e1a6899eb4fb3.jpg");
    EXPECT_EQ(service->none_path(1, SMALL), dir / "cache" / "70b3c8348ad50a245efb830c852e1a6899eb4fb3.none");
    service->set_library(DeviceTarget{"00008030001a2b3c4d5e6f70", "USB"}, items);
    EXPECT_NE(service->path_for(1), dir / "cache" / "70b3c8348ad50a245efb830c852e1a6899eb4fb3.jpg");
    service->clear();
    EXPECT_EQ(service->path_for(1), std::nullopt);
}

// A cable wiggled in the middle of a read: no marker for the item in hand, the session is closed
// and the item is made through a new one, without being asked for again.
TEST_F(ThumbServiceTest, ALostConnectionLeavesNoMarkerAndTheItemIsMadeThroughANewSession) {
    add(photo_path(1), picture(GREEN));
    std::atomic<int> drops = 1;
    phone->set_hook([&](const std::string& operation, const std::string&) {
        if (operation == "fread" && drops.fetch_sub(1) > 0) {
            throw device_link::NativeDeviceError("The connection to your iPhone dropped.", std::nullopt,
                                                 "lost");
        }
    });
    log_lines().str("");
    start();
    gate.set();
    service->set_library(DeviceTarget{"S1", "USB"}, library({{1, photo_path(1)}}));
    service->want({1});
    EXPECT_EQ(wait_ready(1), (std::vector<Ready>{{1, SMALL, true}}));
    EXPECT_NE(log_lines().str().find("Thumbnail reader stopped"), std::string::npos);
    EXPECT_FALSE(service->unavailable(1));
    EXPECT_EQ(opened().size(), 2u);
}

}  // namespace
}  // namespace ky::thumbs::testing
