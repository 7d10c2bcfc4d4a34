// A file whose reads the phone never answers, while the rest of the copy goes on: each such read
// waits out the device layer's limit for a request, which then ends that connection for good, and
// the file is tried again on a new one until it has lost its sessions too often. It fails as the
// phone's silence, in its failed item, its receipt row and the Activity's line, never as the
// connection that the time-out itself closed.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/native_device_error.h"
#include "tests/support/csv_records.h"
#include "tests/transfer/worker_bench.h"
#include "transfer/engine_constants.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine {
namespace {

using testing::Bench;

// The device layer's limit for one request, and its text when a request reaches it.
constexpr double REQUEST_LIMIT = 20.0;
const std::string TIMED_OUT = "Your iPhone stopped responding. The request timed out.";

TEST(UnansweredRead, AFileWhoseReadsThePhoneNeverAnswersFailsAsItsSilence) {
    struct Row {
        const char* name;
        std::string held;  // the file whose reads are held
        int answered;      // reads of each opening of it that are answered first
    };
    const Row rows[] = {
        {"every read of a photo", "/DCIM/100APPLE/IMG_0002.JPG", 0},
        {"a video's reads after its second", "/DCIM/100APPLE/IMG_5000.MOV", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        std::vector<transfer_item> items;
        for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"}) {
            const std::string remote = std::string("/DCIM/100APPLE/") + name;
            items.emplace_back(
                remote, static_cast<std::int64_t>(bench.add(remote, std::string(3000, name[7])).size()));
        }
        const std::string video = "/DCIM/100APPLE/IMG_5000.MOV";
        items.emplace_back(video,
                           static_cast<std::int64_t>(bench.add(video, std::string(4 << 20, 'v')).size()));

        std::mutex mutex;
        std::map<std::thread::id, std::pair<std::string, int>> reading;  // a worker's open file, its reads
        int held = 0;
        bench.phone->set_hook([&](const std::string& operation, const std::string& argument) {
            {
                std::lock_guard lock(mutex);
                auto& [path, reads] = reading[std::this_thread::get_id()];
                if (operation == "fopen") path = argument, reads = 0;
                if (operation != "fread" || path != row.held || ++reads <= row.answered) return;
                ++held;
            }
            // The device layer waits out its limit for the answer, ends the connection's worker and
            // says so; a stop ends the wait at once.
            bench.clock->wait(bench.running->_stop_event, REQUEST_LIMIT);
            throw device_link::NativeDeviceError(TIMED_OUT, std::nullopt, "timeout");
        });
        const transfer_summary summary = bench.run(items);
        bench.phone->set_hook({});

        EXPECT_EQ(held, _MAX_FILE_LOSSES + 1) << "the file was not tried on a new connection each time";
        EXPECT_EQ(summary.errors, std::vector<std::string>{});
        EXPECT_EQ(summary.copied, 3);
        EXPECT_EQ(summary.failed, 1);
        {
            std::lock_guard lock(bench.recorder.mutex);
            EXPECT_EQ(bench.recorder.failed,
                      (std::vector<std::pair<std::string, std::string>>{{row.held, TIMED_OUT}}));
        }
        const std::string name = row.held.substr(row.held.rfind('/') + 1);
        EXPECT_EQ(bench.recorder.count("Could not finish " + name + ": " + TIMED_OUT), 1u);
        bool receipt_row = false;
        for (const std::vector<std::string>& record :
             ky::testing::parse_csv(bench.receipt_text().substr(3))) {
            if (record.empty() || record.front() != row.held) continue;
            receipt_row = true;
            ASSERT_EQ(record.size(), 7u);
            EXPECT_EQ(record[3], "failed");
            EXPECT_EQ(record[5], TIMED_OUT) << "the receipt's row of " << name;
        }
        EXPECT_TRUE(receipt_row) << "no receipt row of " << name;
    }
}

}  // namespace
}  // namespace ky::pull_engine
