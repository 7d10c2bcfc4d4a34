// The recovery check's two stages: findings as a check of each candidate in turn would give them,
// however far the phone's answers run ahead of the hashing, and a stop inside the hashing.

#include "transfer/recovery_check.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/error.h"
#include "tests/transfer/journal_fixture.h"

namespace fs = std::filesystem;

namespace ky::pull_engine {
namespace {

using copy_records::TransferJournal;
using copy_records::testing::write_file;
using ky::testing::TempDir;

constexpr const char* PLAIN = "layout=0;jpeg=0;keep=0";
constexpr const char* CONVERTED = "layout=0;jpeg=1;keep=1";

std::string phone_path(int i) { return "/DCIM/100APPLE/IMG_" + std::to_string(1000 + i) + ".HEIC"; }
std::string bytes_of(int i) { return std::string(static_cast<std::size_t>(10 + i), static_cast<char>('a' + i % 26)); }

struct RecoveryCheckTest : ::testing::Test {
    void SetUp() override {
        journal.open();
        // More candidates than the queue holds, so the phone's side has to wait for the hashing.
        for (int i = 0; i < COUNT; ++i) {
            const fs::path copy = write_file(dest / ("IMG_" + std::to_string(1000 + i) + ".HEIC"), bytes_of(i));
            journal.record_success(phone_path(i), size(i), i % 5 == 4 ? CONVERTED : PLAIN, {copy}, "rev");
            if (i % 5 == 1) write_file(copy, std::string(bytes_of(i).size(), '!'));  // damaged, same size
        }
    }
    static std::int64_t size(int i) { return static_cast<std::int64_t>(bytes_of(i).size()); }

    static constexpr int COUNT = 150;
    TempDir tmp;
    fs::path dest = fs::canonical(tmp.path()) / "Photos";
    std::atomic<bool> stopping{false};
    TransferJournal journal{dest, "phone", [this] {
                                if (stopping) throw Error("stop requested");
                            }};
};

TEST_F(RecoveryCheckTest, FindingsAreThoseOfEachCandidateCheckedInTurn) {
    RecoveryCheck check(journal, PLAIN);
    std::uintmax_t expected_needed = 0;
    std::size_t expected_resumed = 0, expected_existing = 0;
    for (int i = 0; i < COUNT; ++i) {
        // Every third file changed size on the phone since the scan: nothing of it is reused.
        const bool same_size = i % 3 != 0;
        check.add(phone_path(i), size(i), same_size, "rev");
        if (!same_size || i % 5 == 1) expected_needed += static_cast<std::uintmax_t>(size(i));
        else if (i % 5 == 4) ++expected_existing;  // copied under another variant: a saved original
        else ++expected_resumed;
    }
    const RecoveryFindings findings = check.finish();
    EXPECT_EQ(findings.needed, expected_needed);
    EXPECT_EQ(findings.resumed.size(), expected_resumed);
    EXPECT_EQ(findings.existing.size(), expected_existing);
    EXPECT_EQ(findings.source_revisions.size(), expected_resumed);
    const auto two = findings.resumed.find(phone_path(2));
    ASSERT_NE(two, findings.resumed.end());
    EXPECT_EQ(two->second, (std::vector<std::string>{(dest / "IMG_1002.HEIC").string()}));
    const auto four = findings.existing.find(phone_path(4));
    ASSERT_NE(four, findings.existing.end());
    EXPECT_EQ(four->second.first, (dest / "IMG_1004.HEIC").string());
    EXPECT_EQ(four->second.second, "rev");
}

TEST_F(RecoveryCheckTest, AStopInsideTheHashingReachesTheCallerAndNothingHangs) {
    {
        RecoveryCheck check(journal, PLAIN);
        stopping = true;
        // The error reaches the caller at its next candidate or at the end, whichever comes first.
        EXPECT_THROW(
            {
                for (int i = 0; i < COUNT; ++i) check.add(phone_path(i), size(i), true, "rev");
                check.finish();
            },
            Error);
    }
    stopping = false;
    {
        // Given up by its caller (the phone went away) while candidates still wait: ends at once.
        RecoveryCheck check(journal, PLAIN);
        for (int i = 0; i < 10; ++i) check.add(phone_path(i), size(i), true, "rev");
    }
}

}  // namespace
}  // namespace ky::pull_engine
