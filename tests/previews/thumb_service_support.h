#pragma once
// A ThumbService over a FakePhone with a counting session factory, and a recorder of on_ready.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <tuple>
#include <vector>

#include "device/phone_bridge.h"
#include "previews/thumb_service.h"
#include "previews/thumbs.h"
#include "tests/previews/picture_fixtures.h"
#include "tests/support/fake_phone.h"
#include "tests/support/temp_dir.h"

namespace ky::thumbs::testing {

using Ready = std::tuple<std::int64_t, int, bool>;

// Pauses after a failure return at once; the monotonic time is the real one.
class NoPauseClock : public Clock {
  public:
    double monotonic() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleep(double) const override {}
};

class ThumbServiceTest : public ::testing::Test {
  protected:
    ThumbServiceTest() {
        phone->add_device({.serial = "S1"});
        phone->add_device({.serial = "S1", .connection_type = "Network"});
        phone->add_device({.serial = "S2"});
        phone->add_device({.serial = "S2", .connection_type = "Network"});
    }
    ~ThumbServiceTest() override {
        gate.set();
        if (service) {
            service->stop();
            EXPECT_TRUE(service->worker_ended().wait(10.0));
        }
    }

    // Starts the service; its sessions wait for `gate` before opening. One reader unless told:
    // one session at a time, whose reuse the cases count.
    void start(double idle_close = 10.0, ThumbPipeline pipeline = {.readers = 1}) {
        service = std::make_unique<ThumbService>(
            dir.path() / "cache",
            [this](std::int64_t id, int size, bool ok, std::uint64_t) {
                if (on_publish) on_publish(id);
                const std::lock_guard guard(lock);
                ready.emplace_back(id, size, ok);
                changed.notify_all();
            },
            [this](const DeviceTarget& device, const SessionWork& work) {
                ++entries;
                entered.set();
                gate.wait();
                {
                    const std::lock_guard guard(lock);
                    sessions.push_back(device);
                }
                auto lockdown = phone_bridge::create_using_usbmux(
                    {.serial = device.first, .identifier = device.first, .connection_type = device.second});
                auto afc = phone_bridge::AfcService(lockdown);
                try {
                    work(*afc);
                } catch (...) {
                    afc->close();
                    lockdown->close();
                    throw;
                }
                afc->close();
                lockdown->close();
            },
            ThumbTiming{.idle_close = idle_close,
                        .ensure_step = 0.01,
                        .ensure_timeout = 5.0,
                        .failure_pause = 1.0,
                        .clock = std::make_shared<NoPauseClock>()},
            pipeline);
    }

    void add(const std::string& path, const std::string& data, const std::string& serial = "S1") {
        phone->add_file(serial, path, data);
    }

    std::map<std::int64_t, MediaItem> library(
        const std::vector<std::pair<std::int64_t, std::string>>& entries, const std::string& serial = "S1") {
        std::map<std::int64_t, MediaItem> items;
        for (const auto& [id, path] : entries) {
            const auto node = phone->node(serial, path);
            items.emplace(id, MediaItem(path, node ? static_cast<std::int64_t>(node->data.size()) : 0));
        }
        return items;
    }

    // Waits until on_ready was called `count` times in all; returns the calls.
    std::vector<Ready> wait_ready(std::size_t count) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(60), [&] { return ready.size() >= count; });
        return ready;
    }

    std::vector<Ready> calls() {
        const std::lock_guard guard(lock);
        return ready;
    }

    std::vector<DeviceTarget> opened() {
        const std::lock_guard guard(lock);
        return sessions;
    }

    // The mean colour of a cached thumbnail.
    static ky::testing::Pixel colour_of(const std::filesystem::path& path) {
        return ky::testing::mean_colour(ky::testing::read_file(path));
    }

    ky::testing::TempDir dir;
    std::shared_ptr<ky::testing::FakePhone> phone = std::make_shared<ky::testing::FakePhone>();
    phone_bridge::ScopedBackend backend{phone};
    Event gate;     // sessions open only once it is set
    Event entered;  // set when the worker first asked for a session
    std::atomic<int> entries = 0;  // sessions asked for
    std::function<void(std::int64_t id)> on_publish;  // runs first in on_ready, on the publishing thread
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Ready> ready;
    std::vector<DeviceTarget> sessions;
    std::unique_ptr<ThumbService> service;
};

// A JPEG of one colour, padded with zeros after its end to exactly `size` bytes when given.
inline std::string picture(ky::testing::Pixel colour, std::size_t size = 0, int w = 400, int h = 300) {
    std::string bytes = ky::testing::jpeg_picture(w, h, 1, colour);
    if (size > bytes.size()) bytes.resize(size, '\0');
    return bytes;
}

inline bool near(ky::testing::Pixel a, ky::testing::Pixel b) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > 12) return false;
    return true;
}

}  // namespace ky::thumbs::testing
