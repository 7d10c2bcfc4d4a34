// Files that the phone deletes or changes under a run: a file gone and kept from its earlier copy
// is nothing to read and nothing to remove, and a file changed at its own size is named changed.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device_faults.h"
#include "device/native_device_error.h"
#include "tests/transfer/controller_test_support.h"
#include "tests/transfer/worker_bench.h"

namespace ky::pull_engine {
namespace {

using ky::testing::files_below;
using testing::Bench;
using testing::SERIAL;

const std::string SAVED = "/DCIM/100APPLE/IMG_0001.JPG";
const std::string NEW = "/DCIM/100APPLE/IMG_0002.JPG";

// The phone's answer for a path it no longer has.
[[noreturn]] void not_found() {
    device_link::_check(device_link::AFC_OBJECT_NOT_FOUND, "Reading files", device_faults::AFC_KINDS);
    throw std::logic_error("not reached");
}

// A photo saved by an earlier run and deleted on the phone since, its copy intact, is kept: its
// bytes are none of those the run reads, so once the new photo is read nothing is left to read.
TEST(GoneFromThePhone, AFileKeptFromItsEarlierCopyIsNoByteToRead) {
    Bench bench;
    const std::string saved = bench.add(SAVED, std::string(3 * 1048576, 's'));
    ASSERT_EQ(bench.run({{SAVED, 3 * 1048576}}, {.num_workers = 1}).copied, 1);
    bench.add(NEW, "nnnnnnnn");
    bench.phone->set_hook([](const std::string& operation, const std::string& argument) {
        if (argument == SAVED && (operation == "stat" || operation == "fopen")) not_found();
    });
    const transfer_summary summary = bench.run({{SAVED, 3 * 1048576}, {NEW, 8}}, {.num_workers = 1});

    EXPECT_EQ(summary.skipped, 1);
    EXPECT_EQ(summary.copied, 1);
    EXPECT_EQ(summary.failed, 0);
    const live_progress& end = bench.figures;
    EXPECT_EQ(end.bytes_to_read, 8);
    EXPECT_EQ(end.bytes_to_read.value_or(-1) - end.bytes_copied - end.bytes_in_flight, 0)
        << "nothing is left to read";
    EXPECT_EQ(ky::testing::read_file(bench.dest / SAVED.substr(1)), saved);
}

// A saved photo that the phone rewrote at its size once the run had found its copy intact, and
// then deleted while the run read it, is kept from that copy: no fresh copy was made, so none is
// removed and no removal is told, and the earlier copy stays as it was.
TEST(GoneFromThePhone, AFileGoneWhileReadAndKeptFromItsEarlierCopyLogsNoRemoval) {
    Bench bench;
    const std::string saved = bench.add(SAVED, "ssssssss");
    ASSERT_EQ(bench.run({{SAVED, 8}}, {.num_workers = 1}).copied, 1);
    bench.add(NEW, "nnnnnnnn");

    struct Seen {
        std::mutex mutex;
        int stats = 0;
        bool reading = false;
    };
    auto seen = std::make_shared<Seen>();
    auto* phone = bench.phone.get();
    bench.phone->set_hook([phone, seen](const std::string& operation, const std::string& argument) {
        std::unique_lock lock(seen->mutex);
        // The re-check's look, then the worker's: the photo is rewritten in between.
        if (operation == "stat" && argument == SAVED && ++seen->stats == 2) {
            lock.unlock();
            phone->add_file(SERIAL, SAVED, "SSSSSSSS", 1'800'000'000'000'000'000);
            return;
        }
        if (operation == "fopen") seen->reading = argument == SAVED;
        if (operation == "fread" && seen->reading) not_found();
    });
    const transfer_summary summary = bench.run({{SAVED, 8}, {NEW, 8}}, {.num_workers = 1});

    EXPECT_EQ(summary.skipped, 1);
    EXPECT_EQ(summary.copied, 1);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_EQ(bench.recorder.count("Verified existing copy: IMG_0001.JPG"), 1u);
    for (const std::string& line : bench.recorder.log())
        EXPECT_EQ(line.find("HEIC copy"), std::string::npos) << line;
    EXPECT_EQ(ky::testing::read_file(bench.dest / SAVED.substr(1)), saved);
    EXPECT_EQ(files_below(bench.dest / "DCIM"),
              (std::vector<std::string>{"100APPLE/IMG_0001.JPG", "100APPLE/IMG_0002.JPG"}));
}

// A new photo that the phone rewrites at its very size while it is read fails as changed on the
// phone: the copy is named by the kind of its failure, whatever words that failure has.
TEST(ChangedOnThePhone, AFileChangedAtItsOwnSizeIsNamedChanged) {
    Bench bench;
    bench.add(SAVED, "ssssssss");
    bench.add(NEW, "nnnnnnnn");
    auto* phone = bench.phone.get();
    auto rewritten = std::make_shared<std::once_flag>();
    bench.phone->set_hook([phone, rewritten](const std::string& operation, const std::string&) {
        if (operation != "fread") return;
        std::call_once(*rewritten,
                       [&] { phone->add_file(SERIAL, NEW, "NNNNNNNN", 1'800'000'000'000'000'000); });
    });
    const transfer_summary summary = bench.run({{NEW, 8}, {SAVED, 8}}, {.num_workers = 1});

    EXPECT_EQ(summary.copied, 1);
    EXPECT_EQ(summary.failed, 1);
    EXPECT_EQ(summary.changed_on_phone, std::vector<std::string>{NEW});
    ASSERT_EQ(bench.recorder.failed.size(), 1u);
    EXPECT_EQ(bench.recorder.failed[0].first, NEW);
    EXPECT_FALSE(std::filesystem::exists(bench.dest / NEW.substr(1)));
}

}  // namespace
}  // namespace ky::pull_engine
