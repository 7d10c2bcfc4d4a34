#pragma once
// A classic window whose scan, presence watcher and connection support check are fakes the test
// steers: the scan waits on a latch, then does what the test chose; the watcher and the check
// record their calls.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/thread.h"
#include "tests/classic/window_fixture.h"

namespace ky::classic::testing {

// Bounds a failing test's wait on another thread; a passing test never reaches it.
constexpr double latch_limit_seconds = 20.0;

struct FakeScan {
    using Finish = std::function<dcim_scan::scan_result(const dcim_scan::ScanOptions&)>;

    Event started;  // the scan was called
    Event release;  // lets it go on to `finish`
    std::mutex mutex;
    Finish finish;  // set by the test before the release
    std::vector<dcim_scan::ScanOptions> calls;
    std::vector<std::string> threads;

    dcim_scan::scan_result operator()(const dcim_scan::ScanOptions& options) {
        Finish then;
        {
            const std::lock_guard lock(mutex);
            calls.push_back(options);
            threads.push_back(current_thread_name());
        }
        started.set();
        release.wait(latch_limit_seconds);
        {
            const std::lock_guard lock(mutex);
            then = finish;
        }
        return then(options);
    }
    // Ready for the next scan, which will end with `then`.
    void arm(Finish then) {
        const std::lock_guard lock(mutex);
        finish = std::move(then);
        started.clear();
        release.clear();
    }
    std::size_t count() {
        const std::lock_guard lock(mutex);
        return calls.size();
    }
};

struct PresenceCalls {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> watched;
    int clears = 0;
    long generation = 0;
};

class FakePresence final : public PresenceWatcher {
  public:
    explicit FakePresence(std::shared_ptr<PresenceCalls> calls) : calls_(std::move(calls)) {}
    long watch(const std::string& serial, const std::string& transport) override {
        const std::lock_guard lock(calls_->mutex);
        calls_->watched.emplace_back(serial, transport);
        return ++calls_->generation;
    }
    long clear() override {
        const std::lock_guard lock(calls_->mutex);
        ++calls_->clears;
        return ++calls_->generation;
    }
    void stop() override {}

  private:
    std::shared_ptr<PresenceCalls> calls_;
};

struct SupportCheck {
    std::mutex mutex;
    std::optional<std::string> status = "not_found";  // none: the check throws
    std::vector<std::string> threads;

    DriverCheckResult operator()() {
        const std::lock_guard lock(mutex);
        threads.push_back(current_thread_name());
        if (!status) throw std::runtime_error("inventory timed out");
        return DriverCheckResult{*status == "detected", {{"status", *status}}};
    }
    std::size_t count() {
        const std::lock_guard lock(mutex);
        return threads.size();
    }
};

class ScanFixture : public WindowFixture {
  protected:
    using WindowFixture::WindowFixture;

    ClassicServices services_with_fakes() {
        ClassicServices made = services();
        made.scan_media_afc = [scan = scan](const dcim_scan::ScanOptions& options) {
            return (*scan)(options);
        };
        made.make_presence_watcher = [calls =
                                          presence](PresenceCallback) -> std::unique_ptr<PresenceWatcher> {
            return std::make_unique<FakePresence>(calls);
        };
        made.sanity_check_with_details = [check = check] { return (*check)(); };
        return made;
    }

    // Lets the held scan finish and pumps the window until its outcome is shown and the thread is done.
    static bool finish_scan(AppWindow& window, FakeScan& fake) {
        fake.release.set();
        return ky::testing::pump_until(window.interp(), [&] {
            return window._state == "idle" && window._job_thread && !window._job_thread->alive();
        });
    }

    // The Activity log's lines without their time, each with its tag.
    static std::vector<std::pair<std::string, std::string>> activity(AppWindow& window) {
        tk::Interpreter& interp = window.interp();
        std::vector<std::pair<std::string, std::string>> lines;
        const std::string end = interp.call({window.log, "index", "end-1c"}).text();
        const long count = std::stol(end.substr(0, end.find('.')));
        for (long line = 1; line < count; ++line) {
            const std::string at = std::to_string(line);
            const std::string shown = interp.call({window.log, "get", at + ".10", at + ".end"}).text();
            lines.emplace_back(shown, interp.call({window.log, "tag", "names", at + ".10"}).text());
        }
        return lines;
    }

    std::shared_ptr<FakeScan> scan = std::make_shared<FakeScan>();
    std::shared_ptr<PresenceCalls> presence = std::make_shared<PresenceCalls>();
    std::shared_ptr<SupportCheck> check = std::make_shared<SupportCheck>();
};

// A phone as the scan reports it.
inline dcim_scan::DeviceInfo scanned_phone(std::string name = "Test iPhone") {
    dcim_scan::DeviceInfo info;
    info.UDID = "00008030-001A2B3C4D5E6F70";
    info.Name = std::move(name);
    info.iOS = "17.5.1";
    info.ConnectionType = "USB";
    info.StorageTotalBytes = 128'000'000'000;
    info.StorageUsedBytes = 50'000'000'000;
    info.StorageFreeBytes = 78'000'000'000;
    return info;
}

inline FakeScan::Finish returns(dcim_scan::DeviceInfo info, std::vector<MediaItem> items) {
    return [info = std::move(info), items = std::move(items)](const dcim_scan::ScanOptions&) {
        dcim_scan::scan_result result{info, items, {}};
        result.scan_counts.total = static_cast<std::int64_t>(items.size());
        return result;
    };
}

template <typename Error>
FakeScan::Finish throws(Error error) {
    return [error](const dcim_scan::ScanOptions&) -> dcim_scan::scan_result { throw error; };
}

}  // namespace ky::classic::testing
