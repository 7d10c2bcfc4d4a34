#pragma once
// One destination and one in-memory phone for whole runs of the transfer engine: the
// controller's callbacks recorded, its receipt written as a real CSV file, a real checkpoint.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/native_device_error.h"
#include "tests/support/fake_phone.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/controller_test_support.h"
#include "tests/transfer/engine_test_support.h"
#include "transfer/control_point.h"
#include "transfer/csv_manifest.h"
#include "transfer/transfer_controller.h"
#include "transfer/transfer_journal.h"

namespace ky::pull_engine::testing {

namespace fs = std::filesystem;
using ky::testing::FakePhone;
using ky::testing::Recorder;
using ky::testing::TempDir;

inline constexpr const char* SERIAL = "00008030-001A2B3C4D5E6F70";
inline const std::string DROPPED = "The connection to your iPhone dropped. Reconnecting…";

inline device_link::NativeDeviceError dropped() {
    return device_link::NativeDeviceError("Reading photo failed: the connection was closed (AFC, code 30)", 30, "lost",
                                          "Reading photo");
}

// One destination, one in-memory phone, the controller's callbacks recorded, its receipt written.
struct Bench {
    TempDir dir;
    fs::path dest = dir / "dest";
    std::shared_ptr<FakePhone> phone = std::make_shared<FakePhone>();
    phone_bridge::ScopedBackend use{phone};
    // One virtual second lasts 5 ms, so reconnect waits and deadlines pass quickly. A run given a
    // clock of its own uses that one.
    std::shared_ptr<ScaledClock> clock = std::make_shared<ScaledClock>(0.005);
    Recorder recorder;
    std::unique_ptr<copy_records::CsvManifest> receipt;

    explicit Bench(const std::string& type = "USB") {
        phone->add_device({.serial = SERIAL, .connection_type = type});
        fs::create_directories(dest);
    }

    std::string add(const std::string& path, std::string data) {
        phone->add_file(SERIAL, path, data);
        return data;
    }

    transfer_summary run(std::vector<transfer_item> items, TransferOptions options = {}) {
        options.items = std::move(items);
        options.dest_root = dest.string();
        options.device_id = SERIAL;
        if (!options.clock) options.clock = clock;
        recorder.attach(options);
        receipt = std::make_unique<copy_records::CsvManifest>(dest / ("transfer_" + std::to_string(++runs) + ".csv"));
        options.manifest_writer = [this](const std::string& remote, const std::string& local, std::int64_t size,
                                         bool ok, int worker, const std::optional<std::string>& error) {
            if (before_receipt_row) before_receipt_row(remote, ok);
            std::optional<std::string_view> text;
            if (error) text = *error;
            (*receipt)(remote, local, size, ok, worker, text);
        };
        TransferController controller(std::move(options));
        running = &controller;
        const transfer_summary summary = controller.run();
        figures = controller.figures_now();
        running = nullptr;
        receipt->close();
        return summary;
    }

    std::string receipt_text() const { return ky::testing::read_file(receipt->path()); }

    // The outputs the journal holds for a file and variant, relative to the destination.
    std::vector<std::string> recorded(const std::string& remote, std::int64_t size, const std::string& variant) {
        copy_records::TransferJournal journal(dest, SERIAL);
        journal.open();
        const auto revision = journal.recorded_revision(remote, size, variant);
        const auto outputs = journal.validated_outputs(remote, size, variant, revision);
        journal.close();
        std::vector<std::string> relative;
        if (outputs) {
            for (const auto& path : *outputs) relative.push_back(fs::relative(path, dest).string());
        }
        return relative;
    }

    std::vector<double> reconnect_waits() const { return clock->waits(0.3); }

    int runs = 0;
    // Called before each receipt row is written: a test makes the receipt fail from here.
    std::function<void(const std::string& remote, bool ok)> before_receipt_row;
    // The figures of the last run once it had ended.
    live_progress figures{};
    // The controller of the run in progress, for hooks that act on it from the workers.
    TransferController* running = nullptr;
};

// A clock for Bench runs that runs scaled down and, once the running controller has been held by a
// pause for `steps` of its pause steps, calls `at_hold` with it and resumes it: what a person sees
// while the copy is paused. Its waits run on the worker that is held.
class ResumeAfterHeldSteps final : public EngineClock {
public:
    ResumeAfterHeldSteps(const Bench& bench, int steps, std::function<void(TransferController&)> at_hold)
        : bench_(bench), steps_(steps), at_hold_(std::move(at_hold)) {}
    double monotonic() const override { return inner_.monotonic(); }
    void sleep(double seconds) const override { inner_.sleep(seconds); }
    bool wait(const Event& event, double seconds) const override {
        TransferController* controller = bench_.running;
        if (controller && &event == &controller->_stop_event && seconds == CONTROL_POINT_STEP &&
            controller->_pause_event.is_set() && ++held_ == steps_) {
            at_hold_(*controller);
            controller->resume();
        }
        return inner_.wait(event, seconds);
    }
    // Pause steps seen so far; read it once the run has ended.
    int held() const { return held_; }

private:
    const Bench& bench_;
    int steps_;
    std::function<void(TransferController&)> at_hold_;
    mutable std::atomic<int> held_{0};
    ScaledClock inner_{0.005};
};

}  // namespace ky::pull_engine::testing
