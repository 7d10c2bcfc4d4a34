// Automatic backup over fakes: the check and its countdown, turning it on and off, the tray's
// "Back up now", and the timer's quiet rescans in virtual time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tests/support/case_name.h"
#include "tests/support/threads.h"
#include "app/data_paths.h"
#include "tests/webdesk/checkpoint_rows.h"
#include "tests/webdesk/transfer_fixture.h"

namespace ky::webdesk {
namespace {

using testing::Item;
using testing::RecordingTray;
using testing::TransferFixture;

const std::string UDID = "00008030-001A2B3C4D5E6F70";
const std::vector<Item> ITEMS = {{0, "/DCIM/100APPLE/IMG_0003.JPG", 300},
                                 {1, "/DCIM/100APPLE/IMG_0002.JPG", 200},
                                 {2, "/DCIM/100APPLE/IMG_0001.JPG", 100}};

// Virtual time for the automatic backup: the clock reads what the test sets; the timer's sleep
// returns only when the test lets one go, and a countdown's wait only when its event is set or the
// test lets the time run out (a wait of 0 only reads the event).
class GateClock : public EventClock {
  public:
    double monotonic() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep(double seconds) const override {
        std::unique_lock lock(mutex_);
        slept_.push_back(seconds);
        const std::size_t mine = slept_.size();
        changed_.notify_all();
        changed_.wait(lock, [&] { return all_released_ || released_ >= mine; });
    }
    bool wait(const Event& event, double seconds) const override {
        if (seconds <= 0) return event.is_set();
        {
            std::lock_guard lock(mutex_);
            ++waiting_;
            changed_.notify_all();
        }
        while (!event.wait(0.001)) {
            std::lock_guard lock(mutex_);
            if (expired_) break;
        }
        std::lock_guard lock(mutex_);
        --waiting_;
        return event.is_set();
    }

    void set_now(double seconds) {
        std::lock_guard lock(mutex_);
        now_ = seconds;
    }
    // Lets the oldest sleep still held return.
    void release_sleep() {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    // Lets every sleep held now or begun later return at once.
    void release_all() {
        std::lock_guard lock(mutex_);
        all_released_ = true;
        changed_.notify_all();
    }
    // Waits (at most 10 s) until `count` sleeps have begun; answers whether they have.
    bool wait_sleeps(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return slept_.size() >= count; });
    }
    std::vector<double> slept() const {
        std::lock_guard lock(mutex_);
        return slept_;
    }
    // Waits (at most 10 s) until a countdown waits on its event.
    bool wait_waiting() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; });
    }
    // Every wait from now on runs out at once.
    void expire() {
        std::lock_guard lock(mutex_);
        expired_ = true;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    double now_ = 5000;
    mutable std::vector<double> slept_;
    std::size_t released_ = 0;
    bool all_released_ = false;
    mutable int waiting_ = 0;
    bool expired_ = false;
};

class WebdeskAutoBackup : public TransferFixture {
  protected:
    WebdeskAutoBackup() {
        desk_clock = clock;
        // A rescan reads what the phone holds now: by default the library's own items. It reads
        // the folders first: a photo taken while it is held is not in it.
        scanner_ = [this](const dcim_scan::ScanOptions&) {
            std::vector<testing::ScannedFile> files;
            for (const Item& item : on_phone) files.push_back({item.path, item.size, "2024-05-01"});
            if (hold_look) {
                looking.set();
                let_look_go.wait(10.0);
            }
            if (look_fails) throw dcim_scan::ScanError("Could not read your iPhone.");
            return testing::library_of(files);
        };
    }

    // A desk showing ITEMS of a ready phone, `saved` of them on the PC, the phone in `auto_backup`
    // when `enabled`, and a tray that records its notices.
    std::shared_ptr<WebDesk> auto_desk(std::set<std::int64_t> saved, bool enabled = true, bool hidden = false) {
        auto desk = make_transfer_desk(hidden);
        show_library(*desk, ITEMS, (data_.path() / "Backup").string());
        std::lock_guard lock(desk->_lock);
        desk->device = Value{{"state", "ready"},
                             {"busy", true},
                             {"device", {{"udid", UDID}, {"transport", "USB"}, {"name", "Anna's iPhone"}}}};
        desk->saved = std::move(saved);
        desk->_saved_current = true;  // as a check of the destination stored them
        desk->tray = tray;
        if (enabled) desk->settings.set("auto_backup", Value{{UDID, "Anna's iPhone"}});
        return desk;
    }
    // The payloads of the "auto" events so far.
    std::vector<Value> autos(WebDesk& desk) { return payloads(desk, "auto"); }

    std::shared_ptr<GateClock> clock = std::make_shared<GateClock>();
    std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>();
    // What the phone holds, as a rescan reads it; set before the rescan starts.
    std::vector<Item> on_phone = ITEMS;
    bool look_fails = false;
    // A rescan that waits, once it has begun, until the test lets it go.
    bool hold_look = false;
    Event looking;
    Event let_look_go;
};

const Value COUNTDOWN_OF_TWO = {{"state", "countdown"}, {"count", 2}, {"bytes", 400}, {"delay", 6},
                                {"name", "Anna's iPhone"}};

TEST_F(WebdeskAutoBackup, WithEverythingSavedTheCheckStampsTheTimeAndStartsNothing) {
    auto desk = auto_desk({0, 1, 2});
    EXPECT_FALSE(desk->_maybe_auto_backup());
    EXPECT_EQ(desk->_auto_last, (std::map<std::string, double>{{UDID, 5000.0}}));
    EXPECT_TRUE(take_events(*desk).empty());
    EXPECT_FALSE(desk->_auto_cancel);
}

// Every reason a check starts nothing before it looks at the new items: nothing is emitted, no
// countdown is stored and no time is stamped.
struct QuietRow {
    std::string name;
    std::function<void(WebDesk&)> setup;
    bool force;
};
void PrintTo(const QuietRow& row, std::ostream* out) { *out << row.name; }

const std::vector<QuietRow> QUIET = {
    {"no library phone", [](WebDesk& d) { d.library_device.reset(); }, true},
    {"while scanning", [](WebDesk& d) { d.phase = "scanning"; }, true},
    {"while copying", [](WebDesk& d) { d.phase = "copying"; }, true},
    {"while idle", [](WebDesk& d) { d.phase = "idle"; }, true},
    {"during a quiet rescan", [](WebDesk& d) { d.refreshing = true; }, true},
    {"while offline", [](WebDesk& d) { d.offline = UDID; }, true},
    {"not set up", [](WebDesk& d) { d.settings.set("auto_backup", Value::object()); }, false},
    {"set up for another phone", [](WebDesk& d) { d.settings.set("auto_backup", Value{{"OTHER", "x"}}); }, false},
    {"a countdown pending", [](WebDesk& d) { d._auto_cancel = std::make_shared<Event>(); }, true},
};

class WebdeskAutoBackupQuiet : public WebdeskAutoBackup, public ::testing::WithParamInterface<QuietRow> {};

TEST_P(WebdeskAutoBackupQuiet, StartsNothingAndSaysNothing) {
    auto desk = auto_desk({});
    std::shared_ptr<Event> pending;
    {
        std::lock_guard lock(desk->_lock);
        GetParam().setup(*desk);
        pending = desk->_auto_cancel;
    }
    EXPECT_FALSE(desk->_maybe_auto_backup(GetParam().force));
    EXPECT_TRUE(take_events(*desk).empty());
    std::lock_guard lock(desk->_lock);
    EXPECT_EQ(desk->_auto_cancel, pending);
    EXPECT_TRUE(desk->_auto_last.empty()) << "stopped before the new items were looked at";
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskAutoBackupQuiet, ::testing::ValuesIn(QUIET), ky::testing::CaseName());

TEST_F(WebdeskAutoBackup, ACheckWithNewItemsAnnouncesACountdownAndThenCopiesThem) {
    auto desk = auto_desk({1});
    ASSERT_TRUE(desk->_maybe_auto_backup());
    EXPECT_EQ(autos(*desk), std::vector<Value>{COUNTDOWN_OF_TWO});
    ASSERT_TRUE(clock->wait_waiting());
    {
        std::lock_guard lock(desk->_lock);
        ASSERT_TRUE(desk->_auto_cancel);
        EXPECT_EQ(desk->_auto_last, (std::map<std::string, double>{{UDID, 5000.0}}));
    }
    EXPECT_FALSE(desk->_maybe_auto_backup()) << "a second check while one is pending";
    EXPECT_EQ(autos(*desk).size(), 1u);

    clock->expire();
    const Value preparing = wait_phase(*desk, "preparing");
    EXPECT_EQ(preparing["ids"].dump(), "[0,2]");
    EXPECT_EQ(preparing["auto"], true);
    wait_phase(*desk, "done");
    wait_coordinator_gone(desk);
    EXPECT_EQ(autos(*desk).size(), 1u) << "a granted start sends no further auto event";
    std::lock_guard lock(desk->_lock);
    EXPECT_FALSE(desk->_auto_cancel);
}

TEST_F(WebdeskAutoBackup, WhileHiddenTheCountdownIsZeroAndTheTransferStartsAtOnce) {
    auto desk = auto_desk({}, /*enabled=*/true, /*hidden=*/true);
    ASSERT_TRUE(desk->_maybe_auto_backup());
    // No time is let run out: a countdown of 0 does not wait.
    EXPECT_EQ(wait_phase(*desk, "preparing")["auto"], true);
    wait_phase(*desk, "done");
    wait_phase(*desk, "library");  // an automatic run while hidden goes back by itself
    wait_coordinator_gone(desk);
    ASSERT_EQ(autos(*desk).size(), 1u);
    EXPECT_EQ(autos(*desk)[0]["delay"], 0);
    EXPECT_EQ(autos(*desk)[0]["count"], 3);
    EXPECT_EQ(transfer()->options.items.size(), 3u);
}

TEST_F(WebdeskAutoBackup, ACountdownRefusedBecauseThePhaseMovedSaysWhyAndGoesIdle) {
    auto desk = auto_desk({});
    ASSERT_TRUE(desk->_maybe_auto_backup());
    ASSERT_TRUE(clock->wait_waiting());
    {
        std::lock_guard lock(desk->_lock);
        desk->phase = "scanning";
    }
    clock->expire();
    wait_coordinator_gone(desk);
    const std::vector<Value> sent = autos(*desk);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].dump(), R"({"state":"idle"})");
    EXPECT_EQ(appended(*desk, "log").dump(),
              R"(["14:03:07  Automatic backup didn't start: Scan your iPhone first."])");
    EXPECT_EQ(transfers_made(), 0u);
}

// The person starts a copy of the library during the countdown: their copy ends the countdown at
// once, in the program as on the page (whose banner the copy's start takes away), so when the
// countdown's time would have run out nothing starts by itself, whether the person's copy still
// runs then, was stopped, or has ended; and nothing is logged about an automatic backup.
struct CopyDuringCountdownRow {
    std::string name;
    bool held_preparing;                                  // the copy is held before its controller exists
    std::function<void(WebDesk&, Event& finish)> move_on;  // the person's controls before the time is up
    std::string phase;                                    // the phase the copy is in when it is
};
void PrintTo(const CopyDuringCountdownRow& row, std::ostream* out) { *out << row.name; }

const std::vector<CopyDuringCountdownRow> COPY_DURING_COUNTDOWN = {
    {"preparing", true, [](WebDesk&, Event&) {}, "preparing"},
    {"copying", false, [](WebDesk&, Event&) {}, "copying"},
    {"paused", false, [](WebDesk& d, Event&) { d.pause(); }, "paused"},
    {"stopping", false, [](WebDesk& d, Event&) { d.stop(); }, "stopping"},
    {"stopped", false, [](WebDesk& d, Event& finish) { d.stop(); finish.set(); }, "done"},
    {"finished", false, [](WebDesk&, Event& finish) { finish.set(); }, "done"},
};

class WebdeskAutoBackupCopyDuringCountdown : public WebdeskAutoBackup,
                                             public ::testing::WithParamInterface<CopyDuringCountdownRow> {};

TEST_P(WebdeskAutoBackupCopyDuringCountdown, EndsTheCountdownAndNothingStartsByItself) {
    const CopyDuringCountdownRow& row = GetParam();
    Event finish;  // the person's copy runs until the test lets it end, stopped or not
    body = [&finish](testing::FakeTransfer& transfer) {
        finish.wait(10.0);
        return testing::summary(0, 0, 0, transfer.was_stopped(),
                                static_cast<std::int64_t>(transfer.options.items.size()));
    };
    hold_in_keep_awake = row.held_preparing;
    auto desk = auto_desk({});
    ASSERT_TRUE(desk->_maybe_auto_backup());
    ASSERT_TRUE(clock->wait_waiting());
    ASSERT_EQ(desk->start_transfer(Value{0, 1}), Value({{"ok", true}}));
    {
        std::lock_guard lock(desk->_lock);
        EXPECT_TRUE(!desk->_auto_cancel || desk->_auto_cancel->is_set()) << "a countdown is still pending";
    }
    EXPECT_TRUE(desk->snapshot()["countdown"].is_null()) << "a new page would show a countdown";
    // Ended at once, not when its time runs out; the test goes on either way, so that every thread
    // it let start is let go.
    EXPECT_TRUE(ky::testing::eventually([&] { return autos(*desk).size() == 2; })) << "the countdown goes on";
    EXPECT_EQ(autos(*desk).back().dump(), R"({"state":"cancelled"})");
    if (row.held_preparing) {
        ASSERT_TRUE(in_keep_awake.wait(10.0));
    } else {
        wait_phase(*desk, "copying");
        row.move_on(*desk, finish);
        if (row.phase != "copying") wait_phase(*desk, row.phase);
    }
    clock->expire();
    leave_keep_awake.set();
    finish.set();
    wait_coordinator_gone(desk);
    EXPECT_EQ(transfers_made(), 1u) << "only the person's copy";
    EXPECT_EQ(autos(*desk).size(), 2u);
    {
        std::lock_guard lock(desk->_lock);
        EXPECT_FALSE(desk->auto_run);
        if (row.phase == "done") {
            EXPECT_EQ(desk->phase, "done") << "the person's done screen stays";
        }
    }
    EXPECT_TRUE(desk->snapshot()["countdown"].is_null());
    const std::string logged = appended(*desk, "log").dump();
    EXPECT_EQ(logged.find("Automatic backup"), std::string::npos) << logged;
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskAutoBackupCopyDuringCountdown, ::testing::ValuesIn(COPY_DURING_COUNTDOWN),
                         ky::testing::CaseName());

// A copy the program refuses (nothing chosen) is no copy: the countdown goes on, its banner stays,
// and when its time runs out the backup starts.
TEST_F(WebdeskAutoBackup, ARefusedCopyLeavesTheCountdownToStartTheBackup) {
    auto desk = auto_desk({1});
    ASSERT_TRUE(desk->_maybe_auto_backup());
    ASSERT_TRUE(clock->wait_waiting());
    EXPECT_EQ(desk->start_transfer(Value::array()),
              Value({{"ok", false}, {"message", "Choose at least one photo or video."}}));
    {
        std::lock_guard lock(desk->_lock);
        EXPECT_TRUE(desk->_auto_cancel && !desk->_auto_cancel->is_set()) << "the countdown was ended";
    }
    EXPECT_EQ(desk->snapshot()["countdown"]["count"], 2) << "a new page would show no countdown";

    clock->expire();
    wait_coordinator_gone(desk);
    EXPECT_EQ(autos(*desk), std::vector<Value>{COUNTDOWN_OF_TWO}) << "the banner went";
    ASSERT_EQ(transfers_made(), 1u) << "no backup started";
    EXPECT_EQ(transfer()->options.items.size(), 2u);
    std::lock_guard lock(desk->_lock);
    EXPECT_TRUE(desk->auto_run);
    EXPECT_EQ(desk->phase, "done");
}

TEST_F(WebdeskAutoBackup, CancellingAPendingCountdownStartsNoTransfer) {
    auto desk = auto_desk({});
    ASSERT_TRUE(desk->_maybe_auto_backup());
    ASSERT_TRUE(clock->wait_waiting());
    desk->cancel_auto();
    wait_coordinator_gone(desk);
    const std::vector<Value> sent = autos(*desk);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].dump(), R"({"state":"cancelled"})");
    EXPECT_EQ(transfers_made(), 0u);
    // The cancelled countdown stays stored and no longer blocks the next check.
    EXPECT_TRUE(desk->_maybe_auto_backup());
    desk->cancel_auto();
    wait_coordinator_gone(desk);
}

// After a run (here one the phone's loss cut short, having copied two of the three) the marks of
// before it are not counted: the countdown's count comes from a check of the destination made
// after the run ended, whether the phone's return or the tray's "Back up now" asks for it.
TEST_F(WebdeskAutoBackup, AfterARunTheCountComesFromACheckOfTheDestinationMadeSince) {
    for (const bool tray_asks : {false, true}) {
        SCOPED_TRACE(tray_asks ? "Back up now" : "the phone is back");
        forget_events();
        auto desk = auto_desk({});  // checked before the run: nothing on the PC
        const std::filesystem::path dest = desk->settings["dest"].get<std::string>();
        const std::filesystem::path state = data_paths::state_dir(dest);
        std::filesystem::remove_all(dest);
        testing::make_checkpoint(state);
        for (const Item& item : {ITEMS[0], ITEMS[1]}) {
            const std::string name = item.path.substr(item.path.rfind('/') + 1);
            ky::testing::write_file(dest / name, std::string(static_cast<std::size_t>(item.size), 'x'));
            testing::add_checkpoint_row(state, UDID, item.path, item.size, "[" + testing::checkpoint_output(name, item.size) + "]");
        }
        desk->_outdate_saved();  // what the run's end does

        if (tray_asks) {
            desk->backup_now();
        } else {
            EXPECT_FALSE(desk->_maybe_auto_backup()) << "nothing counted from the marks of before";
        }
        ASSERT_TRUE(ky::testing::eventually([&] { return !autos(*desk).empty(); }));
        EXPECT_EQ(autos(*desk)[0].dump(), Value({{"state", "countdown"}, {"count", 1}, {"bytes", 100}, {"delay", 6},
                                                 {"name", "Anna's iPhone"}})
                                              .dump());
        EXPECT_TRUE(tray->calls.calls().empty());
        desk->cancel_auto();
        wait_coordinator_gone(desk);
        EXPECT_EQ(transfers_made(), 0u);
    }
}

// A countdown's ids belong to the library it counted in. Read again during the wait, the library's
// ids name other items: no transfer of the old ids starts; the new library is counted instead.
TEST_F(WebdeskAutoBackup, ACountdownWhoseLibraryWasReadAgainCountsAgainInsteadOfCopyingOldIds) {
    auto desk = auto_desk({1});
    ASSERT_TRUE(desk->_maybe_auto_backup());
    ASSERT_TRUE(clock->wait_waiting());
    {
        // A quiet rescan found a newer photo; its check marked the two older ones saved.
        std::lock_guard lock(desk->_lock);
        desk->library = {{0, MediaItem("/DCIM/100APPLE/IMG_0004.JPG", 400)}, {1, MediaItem(ITEMS[0].path, 300)},
                         {2, MediaItem(ITEMS[1].path, 200)}, {3, MediaItem(ITEMS[2].path, 100)}};
        desk->_begin_library_generation();
        desk->saved = {2};
        desk->_saved_current = true;
    }
    clock->expire();
    ASSERT_TRUE(ky::testing::eventually([&] { return autos(*desk).size() >= 3; }));
    const std::vector<Value> sent = autos(*desk);
    EXPECT_EQ(sent[1].dump(), R"({"state":"idle"})");
    EXPECT_EQ(sent[2]["state"], "countdown");
    EXPECT_EQ(sent[2]["count"], 3);
    EXPECT_EQ(sent[2]["bytes"], 800);
    const Value preparing = wait_phase(*desk, "preparing");
    EXPECT_EQ(preparing["ids"].dump(), "[0,1,3]");
    wait_phase(*desk, "done");
    wait_coordinator_gone(desk);
    EXPECT_EQ(transfers_made(), 1u);
}

// The tray's "Back up now" with the window hidden: it looks at the phone (a quiet rescan) before it
// answers, and says "Already backed up" only when that look found nothing new. The library in hand
// is on the PC throughout; the phone may hold photos taken since it was read.
struct BackupNowRow {
    std::string name;
    std::function<void(WebDesk&)> setup;
    std::vector<Item> taken_since;  // on the phone, not in the library in hand
    bool during_look;               // "Back up now" while a quiet rescan runs (the timer's)
    bool look_fails;
    std::vector<std::string> notices;
    std::size_t backed_up;  // items of the countdown and its copy; 0: none
    int looks;              // rescans of the phone
    std::vector<Item> taken_while_looking = {};  // taken once the look under way has read the folders
    bool phone_emptied = false;                  // every photo deleted on the phone
    std::function<void(WebDesk&)> after_press = {};  // what the phone does next; the press waits for it
};
void PrintTo(const BackupNowRow& row, std::ostream* out) { *out << row.name; }

const std::string NOTHING_YET = "Nothing to back up yet | Connect your iPhone by cable or Wi-Fi first.";
const std::string ALREADY = "Already backed up | Every photo on your iPhone is already on this PC.";
const std::string NO_PHOTO =
    "Nothing to back up yet | No photos or videos were found in the camera roll of this iPhone.";
const std::vector<Item> THREE_TAKEN = {{-1, "/DCIM/100APPLE/IMG_0004.JPG", 400},
                                       {-1, "/DCIM/100APPLE/IMG_0005.JPG", 500},
                                       {-1, "/DCIM/100APPLE/IMG_0006.JPG", 600}};
const auto NOTHING = [](WebDesk&) {};
const auto NOT_SET_UP = [](WebDesk& d) { d.settings.set("auto_backup", Value::object()); };
const auto NO_LIBRARY = [](WebDesk& d) {
    d.library.clear();
    d._path_ids.clear();
    d.library_device.reset();
    d.phase = "idle";
};
const Value PHONE = {{"udid", UDID}, {"transport", "USB"}, {"name", "Anna's iPhone"}};
// At start-up: the phone is listed but not ready to read (locked); then it is, and is scanned.
const auto CONNECTING = [](WebDesk& d) {
    NO_LIBRARY(d);
    d.device = Value{{"state", "waiting"}, {"reason", "locked"}, {"device", PHONE}};
    d._watch_reported = true;
};
const auto PHONE_READY = [](WebDesk& d) { d._device_changed(Value{{"state", "ready"}, {"device", PHONE}}); };
const std::vector<BackupNowRow> BACKUP_NOW = {
    {"no phone and no scan",
     [](WebDesk& d) {
         NO_LIBRARY(d);
         d.device = Value{{"state", "searching"}};
         d._watch_reported = true;
     },
     {}, false, false, {NOTHING_YET}, 0, 0},
    {"while offline", [](WebDesk& d) { d.offline = UDID; }, THREE_TAKEN, false, false, {NOTHING_YET}, 0, 0},
    {"while copying", [](WebDesk& d) { d.phase = "copying"; }, THREE_TAKEN, false, false, {}, 0, 0},
    {"a countdown pending", [](WebDesk& d) { d._auto_cancel = std::make_shared<Event>(); }, THREE_TAKEN,
     false, false, {}, 0, 0},
    {"nothing new on the phone", NOTHING, {}, false, false, {ALREADY}, 0, 1},
    {"photos taken since the last scan", NOTHING, THREE_TAKEN, false, false, {}, 3, 1},
    {"photos taken since, a phone not set up", NOT_SET_UP, THREE_TAKEN, false, false, {}, 3, 1},
    // A look under way began before the press: the look that answers follows it.
    {"during a look that finds nothing new", NOTHING, {}, true, false, {ALREADY}, 0, 2},
    {"during a look that finds photos, a phone not set up", NOT_SET_UP, THREE_TAKEN, true, false, {}, 3, 2},
    {"during a look that has read the folders, a photo taken since", NOTHING, {}, true, false, {}, 1, 2,
     {{-1, "/DCIM/100APPLE/IMG_0004.JPG", 400}}},
    {"during the first scan", NO_LIBRARY, {}, true, false, {ALREADY}, 0, 2},
    // The phone on its way: its first look answers.
    {"while the phone connects", CONNECTING, {}, false, false, {ALREADY}, 0, 1, {}, false, PHONE_READY},
    {"while the phone connects, photos taken since, a phone not set up",
     [](WebDesk& d) { CONNECTING(d); NOT_SET_UP(d); }, THREE_TAKEN, false, false, {}, 3, 1, {}, false, PHONE_READY},
    {"before the first report of the device watch",
     [](WebDesk& d) { NO_LIBRARY(d); d.device = Value{{"state", "searching"}}; }, {}, false, false, {ALREADY}, 0, 1,
     {}, false, PHONE_READY},
    {"while the phone connects, then it is unplugged", CONNECTING, {}, false, false, {NOTHING_YET}, 0, 0, {}, false,
     [](WebDesk& d) { d._device_changed(Value{{"state", "searching"}}); }},
    // Every photo deleted on the phone: nothing to back up, and said so.
    {"the phone holds no photo", NOTHING, {}, false, false, {NO_PHOTO}, 0, 1, {}, true},
    {"an empty library, the phone holds no photo", [](WebDesk& d) { d.library.clear(); d._path_ids.clear(); }, {},
     false, false, {NO_PHOTO}, 0, 1, {}, true},
    {"the look is refused", [](WebDesk& d) { d.device = Value{{"state", "waiting"}}; }, THREE_TAKEN, false,
     false, {NOTHING_YET}, 0, 0},
    {"the look fails", NOTHING, THREE_TAKEN, false, true, {NOTHING_YET}, 0, 1},
    {"during a look that fails", NOTHING, THREE_TAKEN, true, true, {NOTHING_YET}, 0, 1},
    {"no tray icon", [](WebDesk& d) { d.tray.reset(); d.offline = UDID; }, {}, false, false, {}, 0, 0},
    {"no tray icon, nothing new", [](WebDesk& d) { d.tray.reset(); }, {}, false, false, {}, 0, 1},
};

class WebdeskAutoBackupNow : public WebdeskAutoBackup, public ::testing::WithParamInterface<BackupNowRow> {};

TEST_P(WebdeskAutoBackupNow, LooksAtThePhoneBeforeItAnswers) {
    const BackupNowRow& row = GetParam();
    auto desk = auto_desk({0, 1, 2}, /*enabled=*/true, /*hidden=*/true);
    for (const Item& item : ITEMS) record_saved_copy(desk->settings["dest"].get<std::string>(), item);
    on_phone.insert(on_phone.end(), row.taken_since.begin(), row.taken_since.end());
    if (row.phone_emptied) on_phone.clear();
    look_fails = row.look_fails;
    hold_look = row.during_look;
    {
        std::lock_guard lock(desk->_lock);
        row.setup(*desk);
    }
    if (row.during_look) {
        ASSERT_EQ(desk->scan(/*quiet=*/true).dump(), R"({"ok":true})");
        ASSERT_TRUE(looking.wait(10.0));
        // The look has read the folders; it is held until the test lets it go.
        on_phone.insert(on_phone.end(), row.taken_while_looking.begin(), row.taken_while_looking.end());
        desk->backup_now();
        EXPECT_TRUE(tray->calls.calls().empty()) << "answered before the look ended";
        let_look_go.set();
    } else {
        desk->backup_now();
    }
    if (row.after_press) {
        EXPECT_TRUE(tray->calls.calls().empty()) << "answered before the phone was ready";
        row.after_press(*desk);
    }
    wait_coordinator_gone(desk);  // the look, its checks, a countdown and its copy are over
    EXPECT_EQ(tray->calls.calls(), row.notices);
    EXPECT_EQ(scans_started_, row.looks);
    const std::vector<Value> sent = autos(*desk);
    ASSERT_EQ(sent.size(), row.backed_up ? 1u : 0u) << Value(sent).dump();
    if (row.backed_up) {
        EXPECT_EQ(sent[0]["count"], row.backed_up);
        ASSERT_EQ(transfers_made(), 1u);
        std::set<std::string> copied;
        for (const auto& [path, size] : transfer()->options.items) copied.insert(path);
        std::set<std::string> taken;
        for (const Item& item : row.taken_since) taken.insert(item.path);
        for (const Item& item : row.taken_while_looking) taken.insert(item.path);
        EXPECT_EQ(copied, taken);
    } else {
        EXPECT_EQ(transfers_made(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskAutoBackupNow, ::testing::ValuesIn(BACKUP_NOW), ky::testing::CaseName());

TEST_F(WebdeskAutoBackup, AKeyOfAnotherFormCountsAndTurningOnRewritesItLast) {
    auto desk = auto_desk({0, 1}, /*enabled=*/false);
    desk->settings.set("auto_backup", Value{{"FIRST", "One"}, {"00008030001a2b3c4d5e6f70", "Old name"}, {"LAST", "Two"}});
    EXPECT_TRUE(desk->_auto_enabled(UDID));
    EXPECT_FALSE(desk->_auto_enabled(""));
    EXPECT_FALSE(desk->_auto_enabled("00008030-001A2B3C4D5E6F71"));

    // Each activity line notes whether the countdown had been posted when it was written.
    std::vector<bool> countdown_posted_before;
    local_time_hook = [&] {
        std::lock_guard lock(desk->_event_lock);
        bool posted = false;
        for (const Value& pair : desk->_events) posted = posted || pair[0] == "auto";
        countdown_posted_before.push_back(posted);
    };
    const Value answer = desk->set_auto_backup(true);
    const Value phones = {{"FIRST", "One"}, {"LAST", "Two"}, {UDID, "Anna's iPhone"}};
    EXPECT_EQ(answer.dump(), Value({{"ok", true}, {"phones", phones}}).dump());
    EXPECT_EQ(desk->settings["auto_backup"].dump(), phones.dump());
    EXPECT_EQ(appended(*desk, "log").dump(), R"(["14:03:07  Automatic backup is on for Anna's iPhone."])");
    EXPECT_EQ(countdown_posted_before, std::vector<bool>{false}) << "the line comes before the countdown";
    ASSERT_EQ(autos(*desk).size(), 1u);
    EXPECT_EQ(autos(*desk)[0]["count"], 1);
    desk->cancel_auto();
    wait_coordinator_gone(desk);
}

TEST_F(WebdeskAutoBackup, TurningOffDuringACountdownCancelsIt) {
    auto desk = auto_desk({});
    desk->settings.set("auto_backup", Value{{"OTHER", "Other"}, {UDID, "Anna's iPhone"}});
    ASSERT_TRUE(desk->_maybe_auto_backup());
    ASSERT_TRUE(clock->wait_waiting());
    EXPECT_EQ(desk->set_auto_backup(false).dump(), R"({"ok":true,"phones":{"OTHER":"Other"}})");
    wait_coordinator_gone(desk);
    const std::vector<Value> sent = autos(*desk);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].dump(), R"({"state":"cancelled"})");
    EXPECT_EQ(transfers_made(), 0u);
}

TEST_F(WebdeskAutoBackup, WithoutALibraryThePhoneInHandIsTakenAndWithoutOneNothingChanges) {
    auto desk = auto_desk({}, /*enabled=*/false);
    {
        std::lock_guard lock(desk->_lock);
        desk->library.clear();
        desk->library_device.reset();
        desk->phase = "idle";
        desk->device = Value{{"state", "ready"}, {"device", {{"udid", "abc-1"}, {"name", ""}}}};
    }
    EXPECT_EQ(desk->set_auto_backup(true).dump(), R"({"ok":true,"phones":{"abc-1":"iPhone"}})");
    EXPECT_EQ(appended(*desk, "log").dump(), R"(["14:03:07  Automatic backup is on for iPhone."])");
    {
        std::lock_guard lock(desk->_lock);
        desk->device = Value{{"state", "searching"}};
    }
    EXPECT_EQ(desk->set_auto_backup(false).dump(), R"({"ok":false,"message":"Connect your iPhone first."})");
    EXPECT_EQ(desk->settings["auto_backup"].dump(), R"({"abc-1":"iPhone"})");
    EXPECT_TRUE(autos(*desk).empty());
}

// The timer runs on a thread of the test's own, which holds the desk; each look happens when the
// test lets a sleep go and is over once the next sleep has begun. A test that stops before it ends
// the timer (a failed assertion) leaves it to TearDown, which closes the desk and lets every sleep go.
class WebdeskAutoBackupTimer : public WebdeskAutoBackup {
  protected:
    void TearDown() override {
        if (timer_.joinable()) {
            if (const std::shared_ptr<WebDesk> desk = timer_desk_.lock()) desk->_closing = true;
            clock->release_all();
            timer_.join();
        }
        WebdeskAutoBackup::TearDown();
    }
    void start_timer(const std::shared_ptr<WebDesk>& desk) {
        timer_desk_ = desk;
        timer_ = std::jthread([desk] { desk->_auto_timer(); });
        ASSERT_TRUE(clock->wait_sleeps(1));
    }
    // Lets one look happen and waits until it is over.
    void look() {
        const std::size_t before = clock->slept().size();
        clock->release_sleep();
        ASSERT_TRUE(clock->wait_sleeps(before + 1));
    }
    // As the fixture's, counting the timer's own hold on the desk while it runs.
    void wait_coordinator_gone(const std::shared_ptr<WebDesk>& desk) {
        const long holders = timer_.joinable() ? 2 : 1;
        ASSERT_TRUE(ky::testing::eventually([&] { return desk.use_count() == holders; }))
            << "the coordinator is still running";
    }
    void end_timer(WebDesk& desk) {
        desk._closing = true;
        clock->release_sleep();
        timer_.join();
    }
    // The quiet rescans the timer asked for: each holds the phone before its scan thread starts.
    int rescans() const {
        int holds = 0;
        for (const std::string& call : calls_->calls()) holds += call.starts_with("hold ") ? 1 : 0;
        return holds;
    }
    std::weak_ptr<WebDesk> timer_desk_;
    std::jthread timer_;
};

TEST_F(WebdeskAutoBackupTimer, RescansQuietlyOnceTheRecheckTimeHasPassedSinceTheLastCheck) {
    // Hidden: the backup that follows the rescan runs at once and the desk goes back to its library.
    auto desk = auto_desk({}, /*enabled=*/true, /*hidden=*/true);
    scanner_ = [](const dcim_scan::ScanOptions&) {
        return testing::library_of({{"/DCIM/100APPLE/IMG_0001.JPG", 100, "2024-05-01"}});
    };
    clock->set_now(1799);
    start_timer(desk);
    look();
    EXPECT_EQ(rescans(), 0) << "a phone never checked counts as checked at 0";

    clock->set_now(1800);
    look();
    EXPECT_EQ(rescans(), 1);
    // The rescan ends in the saved-state check, whose automatic-backup check stamps the phone.
    wait_phase(*desk, "library");
    wait_coordinator_gone(desk);
    {
        std::lock_guard lock(desk->_lock);
        EXPECT_EQ(desk->_auto_last, (std::map<std::string, double>{{UDID, 1800.0}}));
    }
    clock->set_now(3599);
    look();
    EXPECT_EQ(rescans(), 1) << "not again until the recheck time after that check";
    clock->set_now(3600);
    look();
    EXPECT_EQ(rescans(), 2);
    end_timer(*desk);
    for (const double seconds : clock->slept()) EXPECT_EQ(seconds, 60.0);
    wait_coordinator_gone(desk);
}

struct TimerRow {
    std::string name;
    std::function<void(WebDesk&)> setup;
};
void PrintTo(const TimerRow& row, std::ostream* out) { *out << row.name; }

const std::vector<TimerRow> NO_RESCAN = {
    {"during a transfer", [](WebDesk& d) { d.phase = "copying"; }},
    {"during a quiet rescan", [](WebDesk& d) { d.refreshing = true; }},
    {"while offline", [](WebDesk& d) { d.offline = UDID; }},
    {"not set up", [](WebDesk& d) { d.settings.set("auto_backup", Value::object()); }},
    {"without a library", [](WebDesk& d) { d.library_device.reset(); d.library.clear(); d.phase = "idle"; }},
};

class WebdeskAutoBackupTimerQuiet : public WebdeskAutoBackupTimer, public ::testing::WithParamInterface<TimerRow> {};

TEST_P(WebdeskAutoBackupTimerQuiet, NoRescan) {
    auto desk = auto_desk({});
    {
        std::lock_guard lock(desk->_lock);
        GetParam().setup(*desk);
    }
    start_timer(desk);
    look();
    EXPECT_EQ(rescans(), 0);
    end_timer(*desk);
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskAutoBackupTimerQuiet, ::testing::ValuesIn(NO_RESCAN),
                         ky::testing::CaseName());

TEST_F(WebdeskAutoBackupTimer, AfterClosingItEndsAtItsNextLookWithoutARescan) {
    auto desk = auto_desk({});
    start_timer(desk);
    desk->_closing = true;
    clock->release_sleep();
    timer_.join();
    EXPECT_EQ(rescans(), 0);
    EXPECT_EQ(clock->slept().size(), 1u);
}

}  // namespace
}  // namespace ky::webdesk
