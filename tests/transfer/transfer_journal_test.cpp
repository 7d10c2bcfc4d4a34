// The checkpoint journal's store: state folder, lock file, database checks, schema and closing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "app/data_paths.h"
#include "core/error.h"
#include "tests/transfer/descriptors.h"
#include "tests/transfer/journal_fixture.h"
#include "transfer/persistence_error.h"
#include "transfer/resolved_path.h"
#include "transfer/saved_copies.h"

namespace fs = std::filesystem;

namespace ky::copy_records {
namespace {

using ky::testing::TempDir;
using namespace ky::copy_records::testing;

// Both refusal tests compare with this text, so a lock held in this process and one held by
// another process must read the same to the user.
constexpr const char* CONFLICT =
    "Another transfer is using this destination. Finish or stop it before trying again.";
// Order counts, as the lists are compared whole. source_revision stands last because SQLite
// appends an added column, so an upgraded table and a fresh one give the same list.
const std::vector<std::string> COLUMNS = {"device",  "remote",       "variant",        "source_size",
                                          "outputs", "completed_at", "source_revision"};

// The path is the database's even when the step that failed was another one, such as making the
// state folder. A failed integrity check has its own text, without a path.
std::string open_failure(const fs::path& database, const std::string& error) {
    return "Cannot open the transfer checkpoint at " + database.string() + ": " + error +
           ". Choose another writable destination, or preserve this checkpoint and contact support.";
}

// Joins the descriptors on the lock file and on the database. An empty result is how the tests
// tell that a journal has let go of both.
std::vector<int> open_descriptors(const TransferJournal& journal) {
    std::vector<int> found = ky::testing::descriptors_open_on(journal.directory() / LOCK_FILE);
    for (int fd : ky::testing::descriptors_open_on(journal.path())) found.push_back(fd);
    return found;
}

TEST(TransferJournal, FreshDestinationGetsStateFolderLockFileAndEmptyTable) {
    TempDir tmp;
    const fs::path dest = tmp / "Photos";
    TransferJournal journal(dest, "00008110-000A", {});
    // Construction only names things.
    EXPECT_EQ(journal.dest_root(), resolved_path(dest));
    EXPECT_EQ(journal.directory(), data_paths::state_dir(journal.dest_root()));
    EXPECT_EQ(journal.directory().parent_path(), journal.dest_root());
    EXPECT_EQ(journal.path(), journal.directory() / "checkpoint.sqlite3");
    EXPECT_FALSE(fs::exists(dest));

    // Comparing addresses shows that open() hands back the journal itself and not a copy, so calls
    // can be chained on it.
    EXPECT_EQ(&journal.open(), &journal);
    EXPECT_EQ(read_bytes(journal.directory() / "transfer.lock"), "0");
    EXPECT_EQ(completed_columns(journal.path()), COLUMNS);
    EXPECT_TRUE(stored_rows(journal.path()).empty());
    const std::vector<int> descriptors = open_descriptors(journal);
    // One descriptor for the lock file and one for the database is the least; SQLite may hold
    // more, so the count is not exact.
    EXPECT_GE(descriptors.size(), 2u);
    // Without close-on-exec, a program started during a transfer would inherit the descriptors and
    // keep the files open after close().
    for (int fd : descriptors) EXPECT_TRUE(ky::testing::is_close_on_exec(fd)) << fd;

    journal.close();
    EXPECT_TRUE(open_descriptors(journal).empty());
    EXPECT_NO_THROW(journal.close());
    // SQLite keeps its rollback journal under this name beside the database. One left after
    // closing would point to an unfinished transaction.
    EXPECT_FALSE(fs::exists(journal.path().string() + "-journal"));
    // The files stay for the next run.
    EXPECT_EQ(read_bytes(journal.directory() / "transfer.lock"), "0");
}

TEST(TransferJournal, SecondJournalOfTheSameDestinationIsRefusedInThisProcess) {
    TempDir tmp;
    const fs::path dest = tmp / "Photos";
    fs::create_directories(dest);
    fs::create_directory_symlink(dest, tmp / "link");
    TransferJournal first(dest, "phone");
    first.open();
    // Another spelling of the same folder finds the same lock.
    TransferJournal second(tmp / "link" / ".." / "link", "phone");
    // link/../link enters Photos, goes up to the temporary folder and enters Photos again. If the
    // two paths differed, the refusal below would prove nothing about one shared lock.
    ASSERT_EQ(second.path(), first.path());
    try {
        second.open();
        FAIL() << "opened twice";
    } catch (const PersistenceError& error) {
        EXPECT_STREQ(error.what(), CONFLICT);
        // The cause is an exception_ptr, so rethrowing it is the way to check the type of the
        // underlying error.
        EXPECT_THROW(std::rethrow_exception(error.cause()), OsError);
    }
    // Closing a journal whose open() was refused must neither throw nor free the lock that the
    // first one holds; the writes through the first one follow from here.
    EXPECT_NO_THROW(second.close());

    // The first journal works on untouched, and after it closes the destination is free.
    const fs::path copy = write_file(dest / "a.JPG", "jpeg");
    first.record_success("/DCIM/a.JPG", 4, "v", {copy}, "r1");
    EXPECT_TRUE(first.has_any_record("/DCIM/a.JPG", 4));
    first.close();
    TransferJournal third(dest, "phone");
    EXPECT_NO_THROW(third.open());
    // The third journal did not write this record, so it can only have come from the database that
    // the first one left.
    EXPECT_TRUE(third.has_any_record("/DCIM/a.JPG", 4));
}

TEST(TransferJournal, LockHeldByAnotherProcessIsFreedWhenThatProcessIsKilled) {
    TempDir tmp;
    const fs::path dest = tmp / "Photos";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // The fork comes before this process makes a journal, so the child inherits no descriptor of
    // one and the two compete for the lock as separate processes.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a failing test
        try {
            TransferJournal holder(dest, "phone");
            holder.open();
            const char byte = 'k';
            // The byte goes out only after open() has returned, so the parent cannot try the lock
            // too early. Exit code 2 means the write failed, 3 that something was thrown. _exit
            // keeps the child from running destructors or going on into the test runner.
            if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
            // Holds the journal open until the kill, so neither close() nor a destructor runs in
            // the child.
            for (;;) ::pause();
        } catch (...) {
            ::_exit(3);
        }
    }
    ::close(ready[1]);
    // Ends the child on every way out of the test; after the deliberate kill it has nothing to do.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            // SIGKILL alone would leave a zombie, so a successful kill is followed by a wait.
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    } reaper{child};
    char byte = 0;
    // Blocks until the child reports. As the parent has closed its own write end, a child that
    // exits early makes read return 0, and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child could not open its journal";
    ::close(ready[0]);

    TransferJournal journal(dest, "phone");
    try {
        journal.open();
        FAIL() << "opened while another process holds the destination";
    } catch (const PersistenceError& error) {
        EXPECT_STREQ(error.what(), CONFLICT);
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // kill only sends the signal. Waiting ensures the child has ended and the kernel has closed
    // its descriptors before the lock is tried again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child is already reaped and its pid may be reused, so the Reaper must not signal it.
    reaper.pid = 0;
    EXPECT_TRUE(WIFSIGNALED(status));
    // The journal that was refused above is opened again, so a refusal must leave it fit for
    // another try.
    EXPECT_NO_THROW(journal.open());
}

TEST(TransferJournal, LockFileThatHoldsBytesIsLeftAsItIs) {
    TempDir tmp;
    TransferJournal journal(tmp.path(), "phone");
    // A fresh lock file receives "0", so this different content would reveal any write or
    // truncation by open() or close().
    write_file(journal.directory() / LOCK_FILE, "held before");
    journal.open();
    journal.close();
    EXPECT_EQ(read_bytes(journal.directory() / LOCK_FILE), "held before");
}

TEST(TransferJournal, OlderSchemaGainsTheRevisionColumnOnce) {
    TempDir tmp;
    TransferJournal journal(tmp.path(), "phone");
    fs::create_directories(journal.directory());
    {
        SqliteDatabase old = SqliteDatabase::open(journal.path(), 1000);
        // The layout without source_revision, which open() has to add while keeping the row
        // inserted below.
        old.execute(
            "CREATE TABLE completed (device TEXT NOT NULL, remote TEXT NOT NULL, variant TEXT NOT NULL, "
            "source_size INTEGER NOT NULL, outputs TEXT NOT NULL, completed_at TEXT NOT NULL, "
            "PRIMARY KEY (device, remote, variant))");
        old.execute(
            "INSERT INTO completed VALUES ('phone', '/DCIM/old.JPG', 'v', 4, '[]', "
            "'2023-01-01T00:00:00+00:00')");
        old.close();
    }
    journal.open();
    EXPECT_EQ(completed_columns(journal.path()), COLUMNS);
    const auto rows = stored_rows(journal.path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].source_revision.has_value());
    EXPECT_TRUE(journal.has_any_record("/DCIM/old.JPG", 4));
    // The two queries differ for an upgraded row: the copy counts as recorded, but its revision is
    // unknown because the new column is null.
    EXPECT_FALSE(journal.recorded_revision("/DCIM/old.JPG", 4, "v").has_value());
    journal.close();

    // SQLite rejects adding a column that exists, so a second open() must notice that the upgrade
    // is done.
    TransferJournal again(tmp.path(), "phone");
    again.open();
    EXPECT_EQ(completed_columns(again.path()), COLUMNS);
}

// The table names of a checkpoint, in name order.
std::vector<std::string> table_names(const fs::path& database_path) {
    // Read-only, so that looking at the checkpoint cannot change what the test is about to
    // compare.
    SqliteDatabase database = SqliteDatabase::open_read_only(database_path, 1000);
    SqliteStatement query = database.prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    std::vector<std::string> names;
    while (query.step()) names.push_back(query.column_text(0));
    return names;
}

// A checkpoint that an earlier version left, without the table of copies found damaged: the saved
// copies are read from it as they are, and the journal adds that table beside its rows, which stay
// as they were.
TEST(TransferJournal, AnOlderCheckpointKeepsItsRowsAndGainsTheTableOfDamagedCopies) {
    TempDir tmp;
    TransferJournal journal(tmp.path(), "phone");
    fs::create_directories(journal.directory());
    // Size 4 matches the "jpeg" written below, while "00" is not its SHA-256. The pair is still
    // expected as saved, so this check does not go by the file's contents.
    const std::string outputs = R"([{"path": "IMG_1.JPG", "size": 4, "sha256": "00"}])";
    {
        SqliteDatabase old = SqliteDatabase::open(journal.path(), 1000);
        old.execute(
            "CREATE TABLE completed (device TEXT NOT NULL, remote TEXT NOT NULL, variant TEXT NOT NULL, "
            "source_size INTEGER NOT NULL, outputs TEXT NOT NULL, completed_at TEXT NOT NULL, source_revision TEXT, "
            "PRIMARY KEY (device, remote, variant))");
        old.close();
    }
    insert_row(journal.path(), "phone", "/DCIM/IMG_1.JPG", "v", 4, outputs, "r");
    write_file(tmp / "IMG_1.JPG", "jpeg");
    const std::set<ItemPair> saved = {{"/DCIM/IMG_1.JPG", 4}};
    // Runs before journal.open(), while the database has just the completed table, so the reader
    // must cope without damaged_copies.
    EXPECT_EQ(still_saved_pairs(journal.directory(), "phone", 1000), saved);

    journal.open();
    journal.close();
    EXPECT_EQ(table_names(journal.path()), (std::vector<std::string>{"completed", "damaged_copies"}));
    EXPECT_EQ(completed_columns(journal.path()), COLUMNS);
    const auto rows = stored_rows(journal.path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outputs, outputs);
    EXPECT_EQ(rows[0].completed_at, "2024-05-01T09:30:12+00:00");
    EXPECT_EQ(still_saved_pairs(journal.directory(), "phone", 1000), saved);
}

// A database whose table pages no longer hold together: the cell pointers of its first leaf
// page of rows that holds any point beyond the page.
void break_a_leaf_page(const fs::path& database_path) {
    std::string bytes = read_bytes(database_path);
    // The SQLite header stores the page size big-endian at offsets 16 and 17: bytes 0x10 0x00 give
    // 16 * 256 = 4096. The casts keep bytes above 0x7f from turning negative.
    const size_t page_size =
        (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    // Starts at the second page, since the first begins with the file header and holds the schema.
    for (size_t page = 1; page * page_size < bytes.size(); ++page) {
        const auto byte = [&](size_t offset) { return static_cast<unsigned char>(bytes[page * page_size + offset]); };
        // A leaf page (type 13) and its count of cells.
        if (byte(0) != 0x0d || (byte(3) == 0 && byte(4) == 0)) continue;
        // A leaf page has an 8-byte header, then 2-byte cell pointers. Bytes 8 to 39 cover 16 of
        // them, and each becomes 0xffff = 65535, past the end of a 4096-byte page.
        for (size_t i = 8; i < 40; ++i) bytes[page * page_size + i] = '\xff';
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the function returns.
        std::ofstream(database_path, std::ios::binary | std::ios::trunc) << bytes;
        return;
    }
    // FAIL() returns without a value, which is why this helper must be void; it ends the helper
    // and not the calling test.
    FAIL() << "no leaf page";
}

TEST(TransferJournal, DamagedDatabaseFailsOpenAndIsLeftUntouched) {
    TempDir tmp;
    // Not a database at all.
    TransferJournal garbage(tmp / "garbage", "phone");
    write_file(garbage.path(), std::string(4096, 'x'));
    // A database with a broken page.
    TransferJournal broken(tmp / "broken", "phone");
    broken.open();
    {
        SqliteDatabase database = SqliteDatabase::open(broken.path(), 1000);
        database.execute("BEGIN");
        // 300 rows with 200 bytes of outputs each make at least 60,000 bytes, far more than one
        // 4096-byte page, so the rows spread over several leaf pages.
        for (std::int64_t i = 0; i < 300; ++i) {
            SqliteStatement insert = database.prepare(
                "INSERT INTO completed VALUES ('phone', ?, 'v', ?, ?, '2024-05-01T09:30:12+00:00', 'r')");
            insert.bind(1, std::string_view("/DCIM/" + std::to_string(i)));
            insert.bind(2, i);
            insert.bind(3, std::string_view(std::string(200, 'o')));
            insert.step();
        }
        database.execute("COMMIT");
        database.close();
    }
    // Closed before the file is altered, so that no open connection works on the pages being
    // overwritten.
    broken.close();
    break_a_leaf_page(broken.path());

    // The first file is refused by SQLite as no database at all; the second still opens as one,
    // and the integrity check finds the damage.
    const std::pair<TransferJournal*, std::string> cases[] = {
        {&garbage, open_failure(garbage.path(), "file is not a database")},
        {&broken, "The transfer checkpoint failed its integrity check."},
    };
    for (const auto& [journal, message] : cases) {
        SCOPED_TRACE(journal->path());
        const std::string before = read_bytes(journal->path());
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The second attempt meets the same failure, not a lock conflict: the first let go.
            try {
                journal->open();
                FAIL() << "opened";
            } catch (const PersistenceError& error) {
                EXPECT_EQ(error.what(), message);
                // Only the garbage case wraps an underlying error. A failed integrity check is the
                // journal's own finding and has no cause.
                EXPECT_EQ(static_cast<bool>(error.cause()), journal == &garbage);
            }
            // No close() is called here: a failed open() must release the lock file and the
            // database by itself.
            EXPECT_TRUE(open_descriptors(*journal).empty());
        }
        EXPECT_EQ(read_bytes(journal->path()), before);
        EXPECT_FALSE(fs::exists(journal->path().string() + "-journal"));
    }
}

TEST(TransferJournal, StateFolderThatCannotBeMadeFailsOpen) {
    TempDir tmp;
    // A file stands where the destination folder should be.
    write_file(tmp / "Photos", "not a folder");
    TransferJournal journal(tmp / "Photos", "phone");
    try {
        journal.open();
        FAIL() << "opened";
    } catch (const PersistenceError& error) {
        // Making a folder below a regular file fails with ENOTDIR, and its system text becomes the
        // middle part of the message.
        EXPECT_EQ(error.what(), open_failure(journal.path(), std::strerror(ENOTDIR)));
        EXPECT_THROW(std::rethrow_exception(error.cause()), OsError);
    }
    EXPECT_EQ(read_bytes(tmp / "Photos"), "not a folder");
}

}  // namespace
}  // namespace ky::copy_records
