// The order in which one copied file becomes durable, seen in the sync calls that really reach
// the kernel (sync_call_recorder): the copy's data, its final name, the checkpoint row, the
// receipt row, and only then the reports that the file is saved.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_phone.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/controller_test_support.h"
#include "tests/transfer/sync_call_recorder.h"
#include "transfer/copy_records.h"
#include "transfer/sqlite_database.h"
#include "transfer/transfer_controller.h"
#include "transfer/transfer_journal.h"

namespace ky::pull_engine {
namespace {

namespace fs = std::filesystem;
using ky::testing::FakePhone;
using ky::testing::FastClock;
using ky::testing::TempDir;

constexpr const char* SERIAL = "00008030-001A2B3C4D5E6F70";
constexpr const char* REMOTE = "/DCIM/100APPLE/IMG_0001.JPG";

bool is_temporary_output(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.starts_with(".ky-") && name.ends_with(".partial");
}

// What the checkpoint shows while the receipt row is being written: whether the file's row is
// committed (another connection sees it) and the synchronous level of the journal's own connection.
std::string checkpoint_state(const fs::path& checkpoint) {
    std::string level = "unknown";
    if (sqlite3* open = ky::testing::writable_connection(checkpoint.string())) {
        copy_records::SqliteStatement pragma(open, "PRAGMA synchronous");
        if (pragma.step()) {
            const char* const names[] = {"OFF", "NORMAL", "FULL", "EXTRA"};
            const auto value = pragma.column_int64(0);
            level = value >= 0 && value <= 3 ? names[value] : std::to_string(value);
        }
    }
    auto reader = copy_records::SqliteDatabase::open_read_only(checkpoint, 1000);
    copy_records::SqliteStatement rows = reader.prepare("SELECT count(*) FROM completed WHERE remote = ?");
    rows.bind(1, std::string_view(REMOTE));
    const bool committed = rows.step() && rows.column_int64(0) == 1;
    return std::string("checkpoint row ") + (committed ? "committed" : "not committed") + ", synchronous " + level;
}

TEST(DurableSteps, OneCopiedFileIsSyncedPublishedRecordedAndOnlyThenReportedSaved) {
    TempDir dir;
    fs::create_directories(dir / "dest");
    const fs::path dest = fs::canonical(dir / "dest");
    const fs::path folder = dest / "DCIM" / "100APPLE";
    const fs::path final_name = folder / "IMG_0001.JPG";

    auto phone = std::make_shared<FakePhone>();
    phone_bridge::ScopedBackend use(phone);
    phone->add_device({.serial = SERIAL});
    phone->add_file(SERIAL, REMOTE, std::string(5000, 'p'));

    copy_records::CsvManifest receipt(dir / "receipt.csv");
    const fs::path receipt_path = fs::canonical(receipt.path());

    std::mutex mutex;
    std::vector<std::string> steps;
    bool recording = false;  // from the end of preparation to the end of the run
    bool counted = false;
    fs::path checkpoint;          // as the journal opened it
    fs::path checkpoint_on_disk;  // as /proc names it
    const auto step = [&](const std::string& text) {
        std::lock_guard guard(mutex);
        if (recording) steps.push_back(text);
    };

    ky::testing::ScopedSyncListener listener([&](const std::string& synced) {
        const fs::path path(synced);
        fs::path database;
        {
            std::lock_guard guard(mutex);
            database = checkpoint_on_disk;
        }
        if (path.parent_path() == folder && is_temporary_output(path)) {
            step(fs::exists(final_name) ? "copy data synced after publishing" : "copy data synced");
        } else if (path == folder) {
            step(fs::exists(final_name) ? "folder synced with the copy under its final name"
                                        : "folder synced before publishing");
        } else if (!database.empty() && path == database) {
            step("checkpoint synced");
        } else if (path == receipt_path) {
            step(ky::testing::read_file(receipt_path).find(REMOTE) != std::string::npos ? "receipt row synced"
                                                                                         : "receipt synced without the row");
        }
        // Anything else (the state folder, SQLite's rollback journal, folders created on the way)
        // is not one of the file's steps.
    });

    TransferController* running = nullptr;
    TransferOptions options;
    options.items = {{REMOTE, 5000}};
    options.dest_root = dest.string();
    options.device_id = SERIAL;
    options.clock = std::make_shared<FastClock>(0.1);
    options.log_callback = [&](const std::string& line) {
        if (line.starts_with("Transferring ")) {
            // Preparation is over: the journal is open and no worker has started yet.
            std::lock_guard guard(mutex);
            checkpoint = running->_journal->path();
            checkpoint_on_disk = fs::canonical(checkpoint);
            recording = true;
        }
        if (line.starts_with("Saved: ")) step(line);
    };
    options.manifest_writer = [&](const std::string& remote, const std::string& local, std::int64_t size, bool ok,
                                  int worker, const std::optional<std::string>& error) {
        fs::path database;
        {
            std::lock_guard guard(mutex);
            database = checkpoint;
        }
        step(checkpoint_state(database));
        std::optional<std::string_view> text;
        if (error) text = *error;
        receipt(remote, local, size, ok, worker, text);
    };
    options.success_callback = [&](const saved_file_result&) { step("success reported"); };
    options.stats_callback = [&](std::int64_t completed, std::int64_t, double, std::int64_t, std::int64_t, double) {
        if (completed < 1) return;
        {
            std::lock_guard guard(mutex);
            if (counted) return;
            counted = true;
        }
        step("counted as saved");
    };

    TransferController controller(std::move(options));
    running = &controller;
    const transfer_summary summary = controller.run();
    {
        std::lock_guard guard(mutex);
        recording = false;
    }
    receipt.close();

    EXPECT_EQ(summary.copied, 1);
    ASSERT_EQ(steps.size(), 8u) << ::testing::PrintToString(steps);
    EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 5),
              (std::vector<std::string>{"copy data synced", "folder synced with the copy under its final name",
                                        "checkpoint synced", "checkpoint row committed, synchronous FULL",
                                        "receipt row synced"}));
    EXPECT_THAT(std::vector<std::string>(steps.begin() + 5, steps.end()),
                ::testing::UnorderedElementsAre("Saved: IMG_0001.JPG", "success reported", "counted as saved"));
}

}  // namespace
}  // namespace ky::pull_engine
