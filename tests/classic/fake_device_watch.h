#pragma once
// A device watch that sees nothing by itself: it records what the window asks of it, and a test
// reports what it "sees" through the callback the window gave it, as the watch's thread would.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "classic/classic_services.h"

namespace ky::classic::testing {

struct DeviceWatchCalls {
    std::mutex mutex;
    SeenDeviceCallback report;  // the window's callback, once the window has made the watch
    std::vector<std::pair<std::string, std::string>> holds;
    int releases = 0;
    bool stopped = false;
};

class FakeDeviceWatch final : public DeviceWatching {
public:
    explicit FakeDeviceWatch(std::shared_ptr<DeviceWatchCalls> calls) : calls_(std::move(calls)) {}
    void hold(const std::string& serial, const std::string& transport) override {
        const std::lock_guard lock(calls_->mutex);
        calls_->holds.emplace_back(serial, transport);
    }
    void release() override {
        const std::lock_guard lock(calls_->mutex);
        ++calls_->releases;
    }
    void stop() override {
        const std::lock_guard lock(calls_->mutex);
        calls_->stopped = true;
    }

private:
    std::shared_ptr<DeviceWatchCalls> calls_;
};

inline DeviceWatchFactory fake_device_watch(std::shared_ptr<DeviceWatchCalls> calls) {
    return [calls = std::move(calls)](SeenDeviceCallback callback) -> std::unique_ptr<DeviceWatching> {
        {
            const std::lock_guard lock(calls->mutex);
            calls->report = std::move(callback);
        }
        return std::make_unique<FakeDeviceWatch>(calls);
    };
}

}  // namespace ky::classic::testing
