// The saved-state check against a checkpoint database built here, and the destination and
// setting changes that start it, with a window host that records its dialog and title bar.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/data_paths.h"
#include "core/thread.h"
#include "tests/desktop/log_capture.h"
#include "tests/support/case_name.h"
#include "tests/support/threads.h"
#include "tests/support/unprivileged.h"
#include "tests/webdesk/checkpoint_rows.h"
#include "tests/webdesk/desk_fixture.h"
#include "transfer/sqlite_database.h"
#include "webdesk/dest_info.h"

namespace ky::webdesk {
namespace {

namespace fs = std::filesystem;
using copy_records::SqliteDatabase;
using testing::DeskFixture;

// The serial the test library carries and that most rows are recorded under. Rows match it
// exactly: the table below shows that the same serial in lower case or without its dashes counts
// as another phone.
constexpr const char* UDID = "00008110-000A1B2C3D4E5F6A";

// Sets up a destination folder, the place of its checkpoint database, and a desk whose library
// comes straight from a list instead of a scan. A test puts rows and copies in place, builds the
// desk, runs a check, then compares the desk's saved set with the "saved" events in its queue. The
// database is left out of the setup, because some tests need it, or even its folder, to be absent.
class SavedFixture : public DeskFixture {
  protected:
    void SetUp() override {
        dest_ = dest_dir_.path() / "Photos";
        fs::create_directories(dest_);
        // Only the path is kept here; the folder comes with make_database or with a test that
        // creates it.
        state_ = data_paths::state_dir(dest_);
    }

    // An item's id is its position in the list, so the first pair is id 0; the expected sets rely
    // on this. The library is written without the lock, which holds only because no other thread
    // has the desk yet.
    std::shared_ptr<WebDesk> desk_with_library(const std::vector<std::pair<std::string, std::int64_t>>& items) {
        Neighbours neighbours = fakes();
        // The slot is handed over while the desk is being built, so a test has to fill it before
        // calling this.
        if (state_dir_slot_) neighbours.existing_state_dir = state_dir_slot_;
        auto desk = std::make_shared<WebDesk>(false, false, std::move(neighbours));
        desk->window = host_;
        desk->settings.set("dest", dest_.string());
        for (std::size_t id = 0; id < items.size(); ++id)
            desk->library.emplace(static_cast<std::int64_t>(id), MediaItem(items[id].first, items[id].second));
        desk->library_device = LibraryDevice{UDID, "USB", "Test iPhone"};
        return desk;
    }

    void make_database() { testing::make_checkpoint(state_); }

    // The outputs are passed as raw text, not as a list, so that a test can also record malformed
    // JSON. The database has to be made first.
    void add_row(const std::string& device, const std::string& remote, std::int64_t size, const std::string& outputs,
                 const std::string& variant = "layout=0;jpeg=0;keep=0") {
        testing::add_checkpoint_row(state_, device, remote, size, outputs, variant);
    }

    // A copy of `size` bytes at `relative` under the destination.
    void put_file(const std::string& relative, std::size_t size) {
        fs::create_directories((dest_ / relative).parent_path());
        ky::testing::write_file(dest_ / relative, std::string(size, 'x'));
    }

    // The ids of the "saved" events waiting in the queue.
    static std::vector<Value> saved_events(WebDesk& desk) {
        // Events of other kinds in the same batch are dropped, so a test that needs those as well
        // cannot use this.
        std::vector<Value> found;
        for (const Value& pair : desk._take_batch())
            if (pair[0] == "saved") found.push_back(pair[1]["ids"]);
        return found;
    }

    ky::testing::TempDir dest_dir_;
    fs::path dest_;
    fs::path state_;
    // When set, replaces the desk's lookup of the state folder. A check passes through it before
    // it stores anything, which makes it the place to hold a check midway or to see its thread.
    std::function<std::optional<fs::path>(const fs::path&)> state_dir_slot_;
};

class WebdeskSavedState : public SavedFixture {};

// Gives one element of the outputs list, without brackets. Callers add them, and the "not a list"
// row leaves them out on purpose.
std::string output(const std::string& path, std::int64_t size) { return testing::checkpoint_output(path, size); }

// All rows share one database and one library, so a malformed row must not stop the rows after it
// from counting. The index of a case is also its item's id. The first two rows set the limits for
// several outputs: a missing first output rules the row out although the second is there at its
// size, while a first output of another size does not when the second matches.
TEST_F(WebdeskSavedState, CountsARowOnlyWhileAnOutputIsThereWithItsRecordedSize) {
    struct Case {
        std::string why;
        std::string remote;
        // The size in the library now. It has to equal recorded_size, the size at the time of the
        // transfer, or the item counts as changed.
        std::int64_t phone_size;
        std::string device;
        std::int64_t recorded_size;
        std::string outputs;
        bool saved;
    };
    put_file("a/one.heic", 10);
    put_file("a/one.jpg", 4);
    put_file("a/other_size.heic", 5);
    put_file("a/other_size.jpg", 7);
    put_file("a/plain.jpg", 3);
    // This file is there at its recorded size, so the row that reaches it through ".." can fail
    // only for the form of its path; the row of another variant names it plainly and counts.
    put_file("a/dotted.jpg", 3);
    // Names an existing file of the right size, so that row is refused for being absolute and not
    // for a missing copy.
    const std::string absolute = (dest_ / "a/plain.jpg").string();
    const std::string upper_udid = "00008110-000A1B2C3D4E5F6A";
    std::string lower_udid = upper_udid;
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold.
    for (char& c : lower_udid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string no_dashes = upper_udid;
    std::erase(no_dashes, '-');

    const std::vector<Case> cases = {
        {"first output missing, second present", "/DCIM/A/1.HEIC", 10, UDID, 10,
         "[" + output("a/gone.heic", 10) + "," + output("a/one.jpg", 4) + "]", false},
        {"first of another size, second matching", "/DCIM/A/2.HEIC", 20, UDID, 20,
         "[" + output("a/other_size.heic", 20) + "," + output("a/other_size.jpg", 7) + "]", true},
        {"another phone", "/DCIM/A/3.JPG", 3, "OTHER-PHONE", 3, "[" + output("a/plain.jpg", 3) + "]", false},
        {"same serial in lower case", "/DCIM/A/4.JPG", 3, lower_udid, 3, "[" + output("a/plain.jpg", 3) + "]",
         false},
        {"same serial without dashes", "/DCIM/A/5.JPG", 3, no_dashes, 3, "[" + output("a/plain.jpg", 3) + "]",
         false},
        {"size changed on the phone", "/DCIM/A/6.JPG", 4, UDID, 3, "[" + output("a/plain.jpg", 3) + "]", false},
        {"outputs not JSON", "/DCIM/A/7.JPG", 3, UDID, 3, "[{", false},
        {"outputs not a list", "/DCIM/A/8.JPG", 3, UDID, 3, output("a/plain.jpg", 3), false},
        {"element without size", "/DCIM/A/9.JPG", 3, UDID, 3, R"([{"path": "a/plain.jpg"}])", false},
        {"path of the wrong form", "/DCIM/A/10.JPG", 3, UDID, 3, R"([{"path": 5, "size": 3}])", false},
        {"malformed first element, good second", "/DCIM/A/11.JPG", 3, UDID, 3,
         "[7," + output("a/plain.jpg", 3) + "]", false},
        {"absolute output path", "/DCIM/A/12.JPG", 3, UDID, 3, "[" + output(absolute, 3) + "]", false},
        {"output path through ..", "/DCIM/A/13.JPG", 3, UDID, 3, "[" + output("a/../a/dotted.jpg", 3) + "]", false},
        {"a plain copy after the bad rows", "/DCIM/A/14.JPG", 3, UDID, 3, "[" + output("a/plain.jpg", 3) + "]",
         true},
        {"a copy of another variant", "/DCIM/A/15.HEIC", 3, UDID, 3, "[" + output("a/dotted.jpg", 3) + "]", true},
        // The system would see only the part before the zero byte: another file.
        {"output path with a zero byte", "/DCIM/A/16.JPG", 3, UDID, 3,
         "[" + output(std::string("a/plain.jpg\0.x", 14), 3) + "]", false},
        // A truncated or replaced copy must be copied again, not shown as saved.
        {"only output there at another size", "/DCIM/A/17.JPG", 9, UDID, 9, "[" + output("a/plain.jpg", 9) + "]",
         false},
    };
    make_database();
    std::vector<std::pair<std::string, std::int64_t>> items;
    std::vector<std::int64_t> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Index 14 is the row "a copy of another variant", counted from 0. A case inserted before
        // it moves the row, and this number has to move with it.
        add_row(cases[i].device, cases[i].remote, cases[i].recorded_size, cases[i].outputs,
                i == 14 ? "layout=1;jpeg=1;keep=1" : "layout=0;jpeg=0;keep=0");
        items.push_back({cases[i].remote, cases[i].phone_size});
        // Filled in index order and therefore ascending: with these cases it is [1, 13, 14], which
        // the event must match in order as well.
        if (cases[i].saved) expected.push_back(static_cast<std::int64_t>(i));
    }
    auto desk = desk_with_library(items);

    EXPECT_TRUE(desk->_check_saved(/*trigger_auto=*/true));
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(desk->saved.contains(static_cast<std::int64_t>(i)), cases[i].saved) << cases[i].why;
    const std::vector<Value> events = saved_events(*desk);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], Value(expected)) << "the ids ascending";
}

TEST_F(WebdeskSavedState, NoStateFolderOrNoDatabaseGivesAnEmptySetAndStillAsksForTheBackupCheck) {
    // The case without a folder has to run first, since the folder made for the second one stays.
    for (const bool with_folder : {false, true}) {
        SCOPED_TRACE(with_folder ? "a state folder without a database" : "no state folder");
        if (with_folder) fs::create_directories(state_);
        auto desk = desk_with_library({{"/DCIM/A/1.JPG", 3}});
        // A mark from before, so that an empty set afterwards shows the check replaced it and did
        // not just leave it alone.
        desk->saved = {0};
        EXPECT_TRUE(desk->_check_saved(/*trigger_auto=*/true));
        EXPECT_TRUE(desk->saved.empty());
        // One event with an empty list is expected, not silence; without it the page would go on
        // showing the old marks.
        EXPECT_EQ(saved_events(*desk), std::vector<Value>{Value::array()});
        EXPECT_FALSE(desk->_check_saved(/*trigger_auto=*/false)) << "no backup check unless asked";
    }
}

// Either failure must end like an empty database: old marks cleared, the event sent, and the
// request for the backup check still answered with true.
TEST_F(WebdeskSavedState, AnUnreadableDatabaseIsLoggedAndCountsNothing) {
    auto& log = ky::testing::LogCapture::attached();
    put_file("a/plain.jpg", 3);
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "held by an exclusive transaction" : "not an SQLite file");
        // Each round starts from an empty state folder; otherwise the second would find the
        // database of the first.
        fs::remove_all(state_);
        std::optional<SqliteDatabase> holder;
        if (locked) {
            make_database();
            // This row would count if it could be read, so the empty set below comes from the lock
            // alone.
            add_row(UDID, "/DCIM/A/1.JPG", 3, "[" + output("a/plain.jpg", 3) + "]");
            holder.emplace(SqliteDatabase::open(state_ / "checkpoint.sqlite3", 1000));
            // Held on a second connection for the whole check, so the check's own read finds the
            // database locked.
            holder->execute("BEGIN EXCLUSIVE");
        } else {
            fs::create_directories(state_);
            ky::testing::write_file(state_ / "checkpoint.sqlite3", std::string(4096, 'k'));
        }
        auto desk = desk_with_library({{"/DCIM/A/1.JPG", 3}});
        desk->saved = {0};
        // Cleared after the desk is built, so that the first line read below belongs to the check.
        log.clear();

        // The short busy time lets the locked round give up after about 20 ms instead of waiting
        // for a lock that this same thread holds.
        EXPECT_TRUE(desk->_check_saved(/*trigger_auto=*/true, /*busy_ms=*/20));
        const auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], std::string("ERROR webdesk: Could not read earlier transfers\n"
                                        "ky::copy_records::SqliteError: ") +
                                (locked ? "database is locked" : "file is not a database"));
        EXPECT_TRUE(desk->saved.empty());
        EXPECT_EQ(saved_events(*desk), std::vector<Value>{Value::array()});
        if (holder) holder->execute("ROLLBACK");
    }
}

TEST_F(WebdeskSavedState, AStateFolderThatCannotBeSearchedCountsAsNoDatabaseAndStillTells) {
    put_file("a/plain.jpg", 3);
    make_database();
    add_row(UDID, "/DCIM/A/1.JPG", 3, "[" + output("a/plain.jpg", 3) + "]");
    // The desk, the database and the copy are all made before the permissions change, while the
    // test can still write there.
    auto desk = desk_with_library({{"/DCIM/A/1.JPG", 3}});
    desk->saved = {0};
    // The destination can be walked into; its state folder can be listed but not searched.
    fs::permissions(dest_dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(dest_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Read without execute on a folder lets its names be listed but refuses access to the entries,
    // so even asking whether the database is there fails.
    fs::permissions(state_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    // Root passes permission checks, so the check has to run without privileges for the refusal to
    // happen. The result comes back as one string and is compared outside.
    const std::string outcome = ky::testing::run_unprivileged([&] {
        const bool asked = desk->_check_saved(/*trigger_auto=*/false);
        return std::string(asked ? "asked " : "") + Value(desk->saved).dump() + " " +
               Value(saved_events(*desk)).dump();
    });
    // Gives the owner access again, without which the temporary folder could not be cleared by an
    // ordinary user.
    fs::permissions(state_, fs::perms::owner_all);
    // Read from the left: no "asked ", as no backup check was requested; the saved set is []; and
    // the queue held one event whose ids are [].
    EXPECT_EQ(outcome, "[] [[]]");
}

// A missing database empties the marks, but a missing library or phone leaves them untouched,
// sends no event and answers false even with trigger_auto. The mark 4 is there to show that it
// survives.
TEST_F(WebdeskSavedState, WithoutALibraryOrItsPhoneNothingHappens) {
    fs::create_directories(state_);
    for (const bool items : {false, true}) {
        SCOPED_TRACE(items ? "no library phone" : "no library");
        auto desk = desk_with_library(items ? std::vector<std::pair<std::string, std::int64_t>>{{"/DCIM/A/1.JPG", 3}}
                                            : std::vector<std::pair<std::string, std::int64_t>>{});
        if (items) desk->library_device.reset();
        desk->saved = {4};
        EXPECT_FALSE(desk->_check_saved(/*trigger_auto=*/true));
        EXPECT_EQ(desk->saved, std::set<std::int64_t>{4});
        EXPECT_TRUE(saved_events(*desk).empty());
    }
}

// An existing_state_dir that holds the first check until released, recording the thread it ran on.
struct Gate {
    // Guards every field below, which the check's thread and the test's thread both use.
    std::mutex mutex;
    std::condition_variable changed;
    // Set by the check once it is inside the lookup. The test waits for it, so that what it does
    // next falls in the middle of a check.
    bool entered = false;
    // The check waits while this is false. A test that wants a check to pass straight through sets
    // it beforehand.
    bool open = false;
    std::string thread;
};

// The check is stopped after it has begun, the library is replaced under it, and then it is let
// go. Its result belongs to the former items, so it must leave the new marks alone, send nothing
// and not ask for a backup check.
TEST_F(WebdeskSavedState, ACheckOutdatedByANewLibraryStoresAndTellsNothing) {
    auto gate = std::make_shared<Gate>();
    // The gate is captured as a shared pointer, so it lives as long as any copy of the slot the
    // desk holds.
    state_dir_slot_ = [gate](const fs::path& dest) {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->thread = current_thread_name();
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
        return data_paths::existing_state_dir(dest);
    };
    auto desk = desk_with_library({{"/DCIM/A/1.JPG", 3}});
    std::optional<bool> asked;
    std::jthread check([&] { asked = desk->_check_saved(/*trigger_auto=*/true); });
    {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->entered; });
    }
    // What a scan does when it stores its library.
    {
        std::lock_guard lock(desk->_lock);
        // The new library also has an id 0, but for another file. A late result stored by id would
        // therefore look valid and mark the wrong picture.
        desk->library = Library{{0, MediaItem("/DCIM/B/2.JPG", 5)}};
        desk->saved = {0};
    }
    desk->_outdate_saved();
    {
        std::lock_guard lock(gate->mutex);
        // Changed under the mutex, so the waiting check cannot miss the notification between
        // testing the condition and falling asleep.
        gate->open = true;
    }
    gate->changed.notify_all();
    // Joined before the answer is read, because the check's thread writes it.
    check.join();

    // The optional tells a check that answered false from one that never answered.
    EXPECT_EQ(asked, false);
    EXPECT_EQ(desk->saved, std::set<std::int64_t>{0});
    EXPECT_TRUE(saved_events(*desk).empty());
}

// A quiet rescan that finds a newer photo renumbers every item. From the moment the new library is
// stored until its own check has stored, nothing is marked: the former marks would name other
// items (here the new photo), and the automatic backup counts nothing from them.
TEST_F(WebdeskSavedState, AfterAQuietRescanTheFormerMarksNeverNameTheNewLibrarysItems) {
    put_file("a/B.JPG", 5);
    make_database();
    add_row(UDID, "/DCIM/A/B.JPG", 5, "[" + output("a/B.JPG", 5) + "]");
    auto gate = std::make_shared<Gate>();
    // Open for the first scan, whose check should run through; the gate is closed only before the
    // second.
    gate->open = true;
    state_dir_slot_ = [gate](const fs::path& dest) {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
        return data_paths::existing_state_dir(dest);
    };
    auto desk = desk_with_library({});
    {
        std::lock_guard lock(desk->_lock);
        // The desk starts as if nothing had been scanned, so the library and its phone both come
        // from the scans below.
        desk->library_device.reset();
        desk->device = {{"state", "ready"}, {"device", {{"udid", UDID}, {"transport", "USB"}, {"name", "Test iPhone"}}}};
    }
    // Takes events up to the next "saved" one and returns its whole payload, since this test
    // compares generation and version as well as the ids.
    const auto next_saved = [&] {
        Value marks;
        trace_until(*desk, [&marks](const Value& pair) {
            if (pair[0] == "saved") marks = pair[1];
            return pair[0] == "saved";
        });
        return marks;
    };
    scanner_ = [](const dcim_scan::ScanOptions&) {
        // Ids follow the dates, newest first: B gets 0 and C gets 1.
        return testing::library_of({{"/DCIM/A/B.JPG", 5, "2024-02-01"}, {"/DCIM/A/C.JPG", 6, "2024-01-01"}});
    };
    ASSERT_EQ(desk->scan(), (Value{{"ok", true}}));
    const Value first = next_saved();
    EXPECT_EQ(first["ids"], Value::parse("[0]")) << "B, the newest";

    {
        std::lock_guard lock(gate->mutex);
        gate->open = false;
        // Reset together with the closing of the gate. Left true from the first check, it would
        // let the wait below pass before the second check had arrived.
        gate->entered = false;
    }
    scanner_ = [](const dcim_scan::ScanOptions&) {
        // A is newer than both, so A takes id 0, B moves to 1 and C to 2. The former mark [0]
        // would now name A, which has no copy.
        return testing::library_of({{"/DCIM/A/A.JPG", 4, "2024-03-01"},
                                    {"/DCIM/A/B.JPG", 5, "2024-02-01"},
                                    {"/DCIM/A/C.JPG", 6, "2024-01-01"}});
    };
    ASSERT_EQ(desk->scan(/*quiet=*/true), (Value{{"ok", true}}));
    {
        std::unique_lock lock(gate->mutex);
        // The wait has a limit, so a rescan that starts no check fails the test instead of hanging
        // it.
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
    }
    // The new library is stored and its check is held.
    const Value between = desk->library_payload();
    EXPECT_EQ(between["items"].size(), 3u);
    EXPECT_EQ(between["saved"], Value::array()) << "never [0], which is now A, not on the PC";
    // The differing generation lets marks of the former library be told from those of the new one,
    // although both use the same small ids.
    EXPECT_NE(between["generation"], first["generation"]);
    EXPECT_FALSE(desk->_maybe_auto_backup(/*force=*/true)) << "nothing counted from marks of another library";

    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    const Value second = next_saved();
    // The event carries the generation of the payload read while the check was held, so the marks
    // belong to exactly those three items.
    EXPECT_EQ(second["generation"], between["generation"]);
    EXPECT_GT(second["version"], first["version"]);
    EXPECT_EQ(second["ids"], Value::parse("[1]")) << "B, now second";
    EXPECT_EQ(desk->library_payload()["saved"], Value::parse("[1]"));
    // Background threads share the desk and call the fixture's fakes, so the test waits until it
    // is the only owner.
    EXPECT_TRUE(ky::testing::eventually([&] { return desk.use_count() == 1; }));
}

// The slot does not hold the check here; it only notes the name of the thread that runs it.
TEST_F(WebdeskSavedState, RefreshRunsTheCheckOnItsOwnThread) {
    auto gate = std::make_shared<Gate>();
    gate->open = true;
    state_dir_slot_ = [gate](const fs::path& dest) {
        std::lock_guard lock(gate->mutex);
        gate->entered = true;
        // Stored under the same lock as entered, so once the test sees entered the name is there
        // too.
        gate->thread = current_thread_name();
        gate->changed.notify_all();
        return data_paths::existing_state_dir(dest);
    };
    auto desk = desk_with_library({{"/DCIM/A/1.JPG", 3}});
    desk->_refresh_saved();
    {
        std::unique_lock lock(gate->mutex);
        // The condition is tested before sleeping, so a check that got here first is not missed.
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
        EXPECT_EQ(gate->thread, "saved-check");
    }
    // The check's thread holds the desk until it ends; the fixture's folders and fakes must outlive it.
    EXPECT_TRUE(ky::testing::eventually([&] { return desk.use_count() == 1; }));
}

// A WebDesk that counts the checks it is asked to start instead of starting them.
class CountingDesk : public WebDesk {
  public:
    using WebDesk::WebDesk;
    // Setting changes reach this through the virtual call, so no thread starts and the count can
    // be read at once. They must ask for a check without the automatic backup, hence the
    // expectation on the flag.
    void _refresh_saved(bool trigger_auto, std::optional<std::uint64_t>) override {
        ++checks;
        EXPECT_FALSE(trigger_auto);
    }
    int checks = 0;
};

class WebdeskSettingChanges : public SavedFixture {
  protected:
    std::shared_ptr<CountingDesk> counting_desk() {
        auto desk = std::make_shared<CountingDesk>(false, false, fakes());
        desk->window = host_;
        // Written straight into the settings, past set_setting, so the preparation itself counts
        // as no check.
        desk->settings.set("dest", dest_.string());
        return desk;
    }
};

// Cancelling is an empty list of paths. The dialog was still opened at the present destination,
// and the answer names that same folder. The unchanged generation means a check already under way
// stays valid.
TEST_F(WebdeskSettingChanges, ACancelledFolderDialogStoresNothingAndStartsNoCheck) {
    auto desk = counting_desk();
    const std::uint64_t generation = desk->_saved_generation;
    host_->dialog_answer = {};
    EXPECT_EQ(desk->choose_folder()["path"], dest_.string());
    EXPECT_EQ(host_->window_calls.calls(), std::vector<std::string>{"folder_dialog " + dest_.string()});
    EXPECT_EQ(desk->settings["dest"], dest_.string());
    EXPECT_EQ(desk->checks, 0);
    EXPECT_EQ(desk->_saved_generation, generation);
}

TEST_F(WebdeskSettingChanges, AChosenFolderIsStoredFromTheFirstPathAndChecked) {
    auto desk = counting_desk();
    const fs::path second = dest_dir_.path() / "Second";
    fs::create_directories(second);
    // The dialog opens at the nearest existing folder of a destination that is gone.
    desk->settings.set("dest", (dest_ / "gone" / "deeper").string());
    const std::uint64_t generation = desk->_saved_generation;
    // Two paths are answered to show that only the first is used.
    host_->dialog_answer = {second.string(), dest_.string()};

    const Value answer = desk->choose_folder();
    EXPECT_EQ(answer["path"], second.string());
    EXPECT_EQ(answer["label"], dest_info(second.string())["label"]);
    EXPECT_EQ(host_->window_calls.calls(), std::vector<std::string>{"folder_dialog " + dest_.string()});
    EXPECT_EQ(desk->settings["dest"], second.string());
    EXPECT_EQ(desk->checks, 1);
    EXPECT_GT(desk->_saved_generation, generation) << "a check of the old folder is outdated";
}

// The theme is still stored without a window; only the styling call is left out.
TEST_F(WebdeskSettingChanges, WithoutAWindowTheDialogCountsAsCancelledAndStylingDoesNothing) {
    auto desk = counting_desk();
    desk->window = std::shared_ptr<WindowHost>();
    EXPECT_EQ(desk->choose_folder()["path"], dest_info(dest_.string())["path"]);
    EXPECT_EQ(desk->set_setting("theme", "light"), "light");
    EXPECT_EQ(desk->checks, 0);
    EXPECT_TRUE(host_->window_calls.calls().empty());
}

// Three outcomes are kept apart. Themes restyle the window; the layout and format settings start a
// check but leave a running one valid; a new destination starts a check and outdates the running
// one too, since that one looked in another folder.
TEST_F(WebdeskSettingChanges, EachSettingAppliesWhatFollowsFromIt) {
    struct Case {
        std::string name;
        Value value;
        // What is both returned and stored, which can differ from what was asked: "Light" is not
        // recognised because of its capital, and "dark" is stored.
        Value stored;
        int checks;
        std::vector<std::string> window;
        bool outdates;
    };
    // This folder is not created, so a destination is accepted before it exists.
    const std::string other = (dest_dir_.path() / "Other").string();
    const std::vector<Case> cases = {
        {"theme", "Light", "dark", 0, {"style dark"}, false},
        {"theme", "light", "light", 0, {"style light"}, false},
        {"workers", 5, 5, 0, {}, false},
        {"autoscan", false, false, 0, {}, false},
        {"report", false, false, 0, {}, false},
        {"dest", other, other, 1, {}, true},
        {"flatten", true, true, 1, {}, false},
        {"heic", true, true, 1, {}, false},
        {"delete_heic", true, true, 1, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.value.dump());
        auto desk = counting_desk();
        // The window host is shared by all cases while the desk is new for each, so the calls of
        // the case before have to be cleared.
        host_->window_calls.clear();
        const std::uint64_t generation = desk->_saved_generation;
        EXPECT_EQ(desk->set_setting(c.name, c.value), c.stored);
        EXPECT_EQ(desk->settings[c.name], c.stored);
        EXPECT_EQ(desk->checks, c.checks);
        EXPECT_EQ(host_->window_calls.calls(), c.window);
        EXPECT_EQ(desk->_saved_generation != generation, c.outdates);
    }
}

// The name is refused before anything is applied: the full set of values is compared with a copy
// taken earlier, and neither a check nor a window call follows.
TEST_F(WebdeskSettingChanges, AnUnknownSettingFailsAndAppliesNothing) {
    auto desk = counting_desk();
    const Value before = desk->settings.values();
    try {
        desk->set_setting("nope", true);
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "Unknown setting nope");
    }
    EXPECT_EQ(desk->settings.values(), before);
    EXPECT_EQ(desk->checks, 0);
    EXPECT_TRUE(host_->window_calls.calls().empty());
}

}  // namespace
}  // namespace ky::webdesk
