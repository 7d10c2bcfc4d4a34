// The application object: its state at start, the snapshot, phone identities and phase changes.
#include <gtest/gtest.h>

#include <regex>

#include "app/desktop/launch_at_login.h"
#include "app/diagnostics.h"
#include "tests/support/case_name.h"
#include "tests/webdesk/desk_fixture.h"
#include "webdesk/dest_info.h"

namespace ky::webdesk {
namespace {

using testing::DeskFixture;

// Builds the application object on the fixture's fakes, changes its public state directly and
// reads it back through snapshot() or _take_batch(). The fixture's recorders tell what the object
// asked of its neighbours, so an expected count depends on what the case has done up to that line.
// Phone identities are compared from a table, without an object. The last case makes the object
// with its default neighbours and points the XDG folders at a temporary home first.
class WebdeskObject : public DeskFixture {};

// Keeps the order in which the record yields its keys, so comparing the result with a list checks
// order as well as presence. The list expected of the snapshot is not alphabetical, so it relies
// on Value keeping insertion order.
std::vector<std::string> keys_of(const Value& record) {
    std::vector<std::string> keys;
    for (auto entry = record.begin(); entry != record.end(); ++entry) keys.push_back(entry.key());
    return keys;
}

TEST_F(WebdeskObject, ANewObjectIsIdleWithTheDefaultsAndAFreshToken) {
    auto desk = make_desk();
    EXPECT_EQ(desk->phase, "idle");
    EXPECT_TRUE(desk->visible);
    EXPECT_EQ(thumbs_dir_, (data_.path() / "thumbs").string());
    EXPECT_TRUE(calls_->calls().empty()) << "the watch is not started";

    const Value snapshot = desk->snapshot();
    EXPECT_EQ(keys_of(snapshot),
              (std::vector<std::string>{"phase", "device", "settings", "dest", "result", "hasLibrary",
                                        "token", "refreshing", "offline", "launchAtLogin", "log", "version",
                                        "noTray", "run", "countdown", "scanError", "activity", "mark"}));
    EXPECT_EQ(snapshot["phase"], "idle");
    EXPECT_EQ(snapshot["device"].dump(), R"({"state":"searching"})");
    // Compared as text, so the order of the settings counts too, not just their values.
    EXPECT_EQ(snapshot["settings"].dump(), DEFAULTS().dump());
    // The free space may change between two looks at the disk.
    Value dest = snapshot["dest"];
    Value expected_dest = dest_info(DEFAULTS()["dest"].get<std::string>());
    // The type is checked before the field is dropped from both sides, since the comparison below
    // no longer sees it.
    EXPECT_TRUE(dest["free"].is_number());
    dest.erase("free");
    expected_dest.erase("free");
    EXPECT_EQ(dest, expected_dest);
    EXPECT_TRUE(snapshot["result"].is_null());
    EXPECT_EQ(snapshot["hasLibrary"], false);
    EXPECT_EQ(snapshot["refreshing"], false);
    EXPECT_EQ(snapshot["offline"], false);
    EXPECT_EQ(snapshot["launchAtLogin"], true);
    // One snapshot has been taken so far, and it asked about the login entry once.
    EXPECT_EQ(launch_asked_, 1);
    EXPECT_EQ(snapshot["log"], "");
    EXPECT_EQ(snapshot["version"], "2.0.1");
    EXPECT_TRUE(snapshot["run"].is_null());
    EXPECT_TRUE(snapshot["countdown"].is_null());
    EXPECT_TRUE(snapshot["scanError"].is_null());
    EXPECT_EQ(snapshot["activity"], Value::array());
    EXPECT_EQ(snapshot["mark"], 0);

    const std::string token = snapshot["token"];
    // The URL-safe base64 alphabet, without padding: 24 characters of 6 bits carry 144 bits.
    EXPECT_TRUE(std::regex_match(token, std::regex("^[A-Za-z0-9_-]{24}$"))) << token;
    // The first object is still alive here, so a token shared by the whole process would be
    // caught.
    EXPECT_NE(make_desk()->token, token);
}

TEST_F(WebdeskObject, DemoModeNeverAsksForTheLoginEntryAndBackgroundStartsHidden) {
    auto desk = make_desk(/*demo=*/true, /*background=*/true);
    EXPECT_FALSE(desk->visible);
    EXPECT_EQ(desk->snapshot()["launchAtLogin"], false);
    // The count is read after the snapshot, so the false above was given without asking; outside
    // demo mode the same fixture yields true.
    EXPECT_EQ(launch_asked_, 0);
}

TEST_F(WebdeskObject, TheSnapshotCopiesTheSettingsAndTellsOfflineOnlyForASerial) {
    auto desk = make_desk();
    Value snapshot = desk->snapshot();
    // Changed after the snapshot was taken: that one keeps the default 3, and the one taken later
    // shows 5.
    desk->settings.set("workers", 5);
    EXPECT_EQ(snapshot["settings"]["workers"], 3);
    // An empty string counts as not offline, the same as a new object.
    desk->offline = "";
    EXPECT_EQ(desk->snapshot()["offline"], false);
    desk->offline = "00008030-001A";
    desk->library.emplace(0, MediaItem("/DCIM/100APPLE/IMG_0001.JPG", 10));
    snapshot = desk->snapshot();
    EXPECT_EQ(snapshot["offline"], true);
    EXPECT_EQ(snapshot["hasLibrary"], true);
    EXPECT_EQ(snapshot["settings"]["workers"], 5);
}

// The keys are Values rather than strings so that a row can hold null.
struct SameRow {
    std::string name;
    Value a;
    Value b;
    bool same;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of SameRow.
void PrintTo(const SameRow& row, std::ostream* out) {
    *out << row.name;
}

// Dashes and letter case do not count, so 00008030-001A2B3C equals 00008030001a2b3c. Empty and
// null keys match nothing, not even themselves: two phones without an identity are not taken for
// one.
const SameRow SAME_ROWS[] = {
    {"dashes and case", "00008030-001A2B3C", "00008030001a2b3c", true},
    {"identical", "abc", "abc", true},
    {"different", "abc", "abd", false},
    {"empty against empty", "", "", false},
    {"empty against a serial", "", "abc", false},
    {"nothing against nothing", nullptr, nullptr, false},
    {"nothing against a serial", "abc", nullptr, false},
};

class WebdeskObjectSame : public ::testing::TestWithParam<SameRow> {};

TEST_P(WebdeskObjectSame, ComparesIdentityKeys) {
    EXPECT_EQ(_same(GetParam().a, GetParam().b), GetParam().same);
    // The swapped call proves the comparison symmetric, so the table needs each pair in one order
    // only.
    EXPECT_EQ(_same(GetParam().b, GetParam().a), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskObjectSame, ::testing::ValuesIn(SAME_ROWS), ky::testing::CaseName());

TEST_F(WebdeskObject, SetPhaseSendsTheExtraFieldsBeforeThePhase) {
    auto desk = make_desk();
    desk->_set_phase("idle", Value{{"error", "Your iPhone was disconnected."}, {"kind", "lost"}});
    desk->_set_phase("copying");
    EXPECT_EQ(desk->phase, "copying");
    // Both events come out in one batch, in call order. The text comparison also pins the phase
    // behind the extra fields within its record.
    EXPECT_EQ(desk->_take_batch().dump(),
              R"([["phase",{"error":"Your iPhone was disconnected.","kind":"lost","phase":"idle"}],)"
              R"(["phase",{"phase":"copying"}]])");
}

TEST_F(WebdeskObject, TheServicesAreStoppedBeforeTheObjectGoes) {
    // The recorder belongs to the fixture, so it can still be read once the object has gone.
    make_desk().reset();
    EXPECT_EQ(calls_->calls(), (std::vector<std::string>{"stop", "stop"}));
}

// The default neighbours: the real settings file, autostart entry and log of a private home.
TEST(WebdeskObjectRealNeighbours, ShowsTheUsersSettingsLoginEntryAndLog) {
    ky::testing::TempDir home;
    // The three folders must be redirected before logging is set up and the object is made, or the
    // real home would be used.
    ky::testing::ScopedEnv data("XDG_DATA_HOME", (home / "data").c_str());
    ky::testing::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").c_str());
    ky::testing::ScopedEnv state("XDG_STATE_HOME", (home / "state").c_str());
    std::filesystem::create_directories(home / "data" / "Kestrelyn");
    std::ofstream(home / "data" / "Kestrelyn" / "settings.json") << R"({"workers": 5, "theme": "light"})";
    const std::optional<std::filesystem::path> log_path = diagnostics::setup_logging();
    ASSERT_TRUE(log_path);

    auto desk = std::make_shared<WebDesk>();
    Value snapshot = desk->snapshot();
    EXPECT_EQ(snapshot["settings"]["workers"], 5);
    EXPECT_EQ(snapshot["settings"]["theme"], "light");
    EXPECT_EQ(snapshot["log"], log_path->string());
    EXPECT_EQ(snapshot["launchAtLogin"], false);

    // The new home has no autostart folder yet, and a file stream does not create missing folders.
    std::filesystem::create_directories(desktop::autostart_file().parent_path());
    std::ofstream(desktop::autostart_file()) << "[Desktop Entry]\n";
    // The same object sees the entry come and go, so the answer follows the file and is not kept
    // from the start.
    EXPECT_EQ(desk->snapshot()["launchAtLogin"], true);
    std::filesystem::remove(desktop::autostart_file());
    EXPECT_EQ(desk->snapshot()["launchAtLogin"], false);
}

}  // namespace
}  // namespace ky::webdesk
