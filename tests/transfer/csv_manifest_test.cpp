// The CSV receipt: format, formula guard, exclusive creation, failures and concurrent rows.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "tests/support/csv_records.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"
#include "tests/transfer/descriptors.h"
#include "transfer/csv_cell.h"
#include "transfer/csv_manifest.h"
#include "transfer/persistence_error.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace ky::copy_records {
namespace {

using ky::testing::parse_csv;
using ky::testing::run_unprivileged;
using ky::testing::TempDir;

// Binary mode keeps the line ends and the byte order mark as they are on disk. A file that cannot
// be opened gives an empty string, not an error.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lowers this process's file size limit while it lives, with SIGXFSZ ignored so that a write past
// the limit fails with EFBIG instead of ending the process. The kernel then stores the part of a
// write that fits and refuses the rest: what a disk that fills up in the middle of a row does.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
        // Ignored before the limit drops, so no write in between can end the process; the old
        // handler is kept for the destructor.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        // Only the soft limit is lowered. The hard limit stays, because a process without
        // privileges could not raise it again afterwards.
        lowered.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
    }
    // Undoes the constructor in reverse: the limit goes back up first, so SIGXFSZ is still ignored
    // for as long as a write could hit the lowered limit.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

// A row the disk took only part of is cut back off, so the next row after space came back
// stands alone instead of being glued to the fragment.
TEST(ReviewEngineReceipt, RowCutShortByAFullDiskIsRemovedWhole) {
    // A fixed time gives the scratch row and the failing row the same timestamp text, and so the
    // same length.
    const UtcClock fixed_time = [] { return system_clock::time_point(sys_days(year{2024} / May / 1) + 9h); };
    const std::string failing_remote = "/DCIM/100APPLE/IMG_0002.JPG";
    // The length of the failing row, from a scratch receipt at the same time.
    TempDir scratch_dir;
    CsvManifest scratch(scratch_dir / "scratch.csv", fixed_time);
    // The size before the first row covers what the constructor wrote, so the later subtraction
    // leaves the bytes of the row alone.
    const auto scratch_start = fs::file_size(scratch_dir / "scratch.csv");
    scratch(failing_remote, "/d/IMG_0002.JPG", 2, true, 2);
    const auto row_length = static_cast<long>(fs::file_size(scratch_dir / "scratch.csv") - scratch_start);

    const struct {
        const char* name;
        long room;  // bytes the disk still takes of the failing row
    } cases[] = {{"no room", 0}, {"room for a few bytes", 10}, {"room for all but the line end", row_length - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path path = tmp / "r.csv";
        CsvManifest receipt(path, fixed_time);
        receipt("/DCIM/100APPLE/IMG_0001.JPG", "/d/IMG_0001.JPG", 1, true, 1);
        const auto before = fs::file_size(path);
        {
            // The limit counts from the start of the file, so the bytes already there are added.
            // With room 10, the kernel takes 10 bytes of the row and refuses the rest.
            FileSizeLimit limit(before + static_cast<rlim_t>(c.room));
            try {
                receipt(failing_remote, "/d/IMG_0002.JPG", 2, true, 2);
                ADD_FAILURE() << "the row was written past the limit";
            } catch (const PersistenceError& error) {
                EXPECT_EQ(std::string(error.what()), "Cannot write the transfer receipt at " + path.string() +
                                                         ": File too large. Copied files are preserved; check "
                                                         "free space and folder permissions.");
            }
            // Checked with the limit still in force: the fragment has to be gone by the time the
            // error is thrown, not when the next row is written.
            EXPECT_EQ(fs::file_size(path), before);
        }
        receipt("/DCIM/100APPLE/IMG_0003.JPG", "/d/IMG_0003.JPG", 3, true, 3);
        receipt.close();
        // Skips the three bytes of the UTF-8 byte order mark, which would otherwise become part of
        // the first header field.
        const auto records = parse_csv(read_bytes(path).substr(3));
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[1][0], "/DCIM/100APPLE/IMG_0001.JPG");
        EXPECT_EQ(records[2][0], "/DCIM/100APPLE/IMG_0003.JPG");
        EXPECT_EQ(records[2].size(), 7u);
    }
}

TEST(CsvManifest, ReceiptMatchesTheGoldenFileByteForByte) {
    const sys_days day = year{2024} / May / 1;
    const auto at = [&](int second, int micros) {
        return system_clock::time_point(day + 9h + 30min + seconds(second) + microseconds(micros));
    };
    // One time for each of the seven rows. If the receipt read its clock more than once per row,
    // or while being created, the later timestamps would shift and at() would throw before the
    // last row was done.
    std::vector<system_clock::time_point> times = {at(12, 345678), at(13, 0), at(14, 1), at(15, 500000),
                                                   at(16, 0),      at(17, 0), at(18, 0)};
    size_t next_time = 0;
    TempDir tmp;
    const fs::path path = tmp / "transfer_20240501_093012_0123abcd.csv";
    CsvManifest receipt(path, [&] { return times.at(next_time++); });
    receipt("/DCIM/100APPLE/IMG_0001.HEIC", "/home/you/Pictures/2024/05/IMG_0001.HEIC", 1234567, true, 1);
    receipt("/DCIM/100APPLE/a,b \"quoted\".JPG", "", 42, false, 2, "line one\r\nline two\nthree");
    receipt("/DCIM/101APPLE/Café 日本 😀.MOV", "/home/you/Pictures/Café 日本 😀.MOV", 0, true, 3);
    // Rows from here on try the formula guard in the remote, local and error columns, with plain,
    // space, tab, wide space and line break starts; 12- and a=b are there to stay unguarded.
    receipt("=HYPERLINK(\"http://x\")", "+1", 5, false, 4, "-bad");
    receipt("@SUM(A1)", "  -12", 6, false, 5, "\t@x");
    receipt("12-", "a=b", 7, true, 6, "");
    receipt("\u3000=1", "\u00a0+2", 8, false, 7, "\r\n-3");
    receipt.close();
    EXPECT_EQ(read_bytes(path), read_bytes(fs::path(KY_TRANSFER_TEST_DATA) / "receipt_golden.csv"));
}

// Text whose first character after white space is =, +, - or @ gets an apostrophe in front of
// everything, white space included: two spaces and -12 become an apostrophe, two spaces and -12.
// Integers pass through, so the number -12 stays a number while the same text would be guarded.
TEST(CsvManifest, FormulaGuardLooksOnlyAtTheStartOfText) {
    const std::pair<CsvValue, CsvValue> cases[] = {
        {std::string("=1+2"), std::string("'=1+2")},
        {std::string("  -12"), std::string("'  -12")},
        {std::string("\t@x"), std::string("'\t@x")},
        {std::string("\n+1"), std::string("'\n+1")},
        {std::string("\u2003-1"), std::string("'\u2003-1")},  // em space
        {std::string("12-"), std::string("12-")},
        {std::string("a=b"), std::string("a=b")},
        {std::string(""), std::string("")},
        {std::string("   "), std::string("   ")},
        {std::string("\u200b=1"), std::string("\u200b=1")},  // zero width space is not white space
        {std::int64_t{12}, std::int64_t{12}},
        {std::int64_t{-12}, std::int64_t{-12}},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(_csv_cell(given), expected) << _csv_field(given);
    }
}

TEST(CsvManifest, CreatingOverAnExistingFileFailsAndLeavesItUnchanged) {
    TempDir tmp;
    const fs::path path = tmp / "transfer.csv";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the receipt tries to create it.
    std::ofstream(path, std::ios::binary) << "earlier receipt";
    try {
        CsvManifest receipt(path);
        FAIL() << "no error";
    } catch (const PersistenceError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot create the transfer receipt at " + path.string() + ": File exists");
        ASSERT_TRUE(error.cause());
        EXPECT_THROW(std::rethrow_exception(error.cause()), OsError);
    }
    EXPECT_EQ(read_bytes(path), "earlier receipt");
}

TEST(CsvManifest, CreatingInAMissingOrUnwritableFolderFails) {
    TempDir tmp;
    // Lets other users pass through the temporary folder, so that the Permission denied below
    // comes from the readonly folder and not from its parent.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path missing = tmp / "missing" / "transfer.csv";
    try {
        CsvManifest receipt(missing);
        FAIL() << "no error";
    } catch (const PersistenceError& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot create the transfer receipt at " + missing.string() +
                                                 ": No such file or directory");
    }

    fs::create_directory(tmp / "readonly");
    fs::permissions(tmp / "readonly", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
    const fs::path unwritable = tmp / "readonly" / "transfer.csv";
    // Permission bits do not hold back root, hence the detour. The lambda hands its outcome back
    // as text, and "created" would fail the comparison below.
    const std::string message = run_unprivileged([&] {
        try {
            CsvManifest receipt(unwritable);
            return std::string("created");
        } catch (const PersistenceError& error) {
            return std::string(error.what());
        }
    });
    EXPECT_EQ(message,
              "Cannot create the transfer receipt at " + unwritable.string() + ": Permission denied");
    EXPECT_FALSE(fs::exists(unwritable));
}

TEST(CsvManifest, RelativePathIsMadeAbsoluteWithoutResolvingLinks) {
    TempDir tmp;
    fs::create_directory(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    const fs::path old_cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the checks,
    // which also shows that the stored path no longer depends on it.
    fs::current_path(tmp.path());
    std::optional<fs::path> path;
    {
        CsvManifest receipt("./link/../link//r.csv");
        path = receipt.path();
    }
    fs::current_path(old_cwd);
    // Dots and double slashes are removed from the text alone: link/../link//r.csv becomes
    // link/r.csv. Resolving the link would have given real/r.csv, which is where the file ends up
    // on disk.
    EXPECT_EQ(*path, tmp / "link" / "r.csv");
    EXPECT_TRUE(fs::exists(tmp / "real" / "r.csv"));
}

TEST(CsvManifest, ClosedReceiptRefusesRowsAndClosesQuietlyAgain) {
    TempDir tmp;
    const fs::path path = tmp / "r.csv";
    CsvManifest receipt(path);
    // One descriptor is expected while the receipt is open, and none after close(). Close-on-exec
    // keeps it from leaking into programs the process starts.
    const std::vector<int> open = ky::testing::descriptors_open_on(path);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_TRUE(ky::testing::is_close_on_exec(open[0]));
    receipt("/DCIM/a.JPG", "/d/a.JPG", 1, false, 1);
    receipt.close();
    EXPECT_TRUE(ky::testing::descriptors_open_on(path).empty());
    try {
        receipt("/DCIM/b.JPG", "/d/b.JPG", 2, true, 1);
        FAIL() << "no error";
    } catch (const PersistenceError& error) {
        EXPECT_EQ(
            std::string(error.what()),
            "Cannot write the transfer receipt at " + path.string() +
                ": the receipt is already closed. Copied files are preserved; check free space and folder "
                "permissions.");
        EXPECT_TRUE(error.cause());
    }
    EXPECT_NO_THROW(receipt.close());
    const auto records = parse_csv(read_bytes(path).substr(3));
    ASSERT_EQ(records.size(), 2u);
    // A missing error text is an empty field; the mark stands only at the start of the file.
    EXPECT_EQ(records[1][3], "failed");
    EXPECT_EQ(records[1][5], "");
    EXPECT_EQ(read_bytes(path).find("\xEF\xBB\xBF", 1), std::string::npos);
}

TEST(CsvManifest, TextThatIsNotUtf8FailsTheRowAndLeavesTheReceiptOpen) {
    TempDir tmp;
    const fs::path path = tmp / "r.csv";
    CsvManifest receipt(path);
    try {
        // The byte 0xFF cannot occur in UTF-8. The row must be turned down without leaving part of
        // itself, since the next good row is expected directly after the header.
        receipt("/DCIM/\xff.JPG", "", 1, false, 1);
        FAIL() << "no error";
    } catch (const PersistenceError& error) {
        EXPECT_EQ(std::string(error.what())
                      .rfind("Cannot write the transfer receipt at " + path.string() + ": ", 0),
                  0u);
        EXPECT_THROW(std::rethrow_exception(error.cause()), std::invalid_argument);
    }
    receipt("/DCIM/ok.JPG", "/d/ok.JPG", 1, true, 1);
    receipt.close();
    const auto records = parse_csv(read_bytes(path).substr(3));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1][0], "/DCIM/ok.JPG");
}

TEST(CsvManifest, RowsFromEightThreadsComeOutWhole) {
    constexpr int THREADS = 8;
    constexpr int ROWS = 40;
    TempDir tmp;
    const fs::path path = tmp / "r.csv";
    CsvManifest receipt(path);
    // Comma, quotes and a line break in every path force quoting and make each row span two lines,
    // so rows mixed by two threads would not parse back.
    const auto remote = [](int thread, int row) {
        return "/DCIM/" + std::to_string(thread) + "/IMG, \"" + std::to_string(row) + "\"\r\n.HEIC";
    };
    {
        // The jthreads join at the end of this block, so every row is written before the receipt
        // is closed.
        std::vector<std::jthread> threads;
        for (int t = 1; t <= THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int r = 0; r < ROWS; ++r)
                    receipt(remote(t, r), "/dest/" + std::to_string(r) + ".HEIC", r * 1000 + t, r % 2 == 0, t,
                            r % 2 ? std::optional<std::string_view>("failed,\nbadly") : std::nullopt);
            });
        }
    }
    receipt.close();

    const std::string bytes = read_bytes(path);
    ASSERT_EQ(bytes.rfind("\xEF\xBB\xBF", 0), 0u);
    const auto records = parse_csv(std::string_view(bytes).substr(3));
    ASSERT_EQ(records.size(), 1u + THREADS * ROWS);
    const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
    std::set<std::string> seen;
    for (size_t i = 1; i < records.size(); ++i) {
        const auto& record = records[i];
        ASSERT_EQ(record.size(), 7u) << i;
        const int t = std::stoi(record[4]);
        // Undoes the size r * 1000 + t: thread 3, row 39 wrote 39003, and (39003 - 3) / 1000 is
        // 39. This works because t stays below 1000.
        const int r = (std::stoi(record[2]) - t) / 1000;
        EXPECT_EQ(record[0], remote(t, r));
        EXPECT_EQ(record[1], "/dest/" + std::to_string(r) + ".HEIC");
        EXPECT_EQ(record[3], r % 2 == 0 ? "complete" : "failed");
        EXPECT_EQ(record[5], r % 2 ? "failed,\nbadly" : "");
        EXPECT_TRUE(std::regex_match(record[6], utc)) << record[6];
        seen.insert(record[0]);
    }
    // With 321 records checked above, header included, 320 different paths mean that no row was
    // lost or written twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(THREADS * ROWS));
}

}  // namespace
}  // namespace ky::copy_records
