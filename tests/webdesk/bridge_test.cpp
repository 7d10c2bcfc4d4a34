// The page bridge: every page method reaches its call of the application with the arguments
// shaped as the page protocol says, and answers what that call gives (null for the calls that
// answer nothing); malformed calls fail with a text and reach nothing.
#include "webdesk/bridge.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"
#include "tests/webdesk/desk_fixture.h"
#include "tests/webdesk/recording_app.h"
#include "webdesk/dest_info.h"
#include "webdesk/settings.h"

namespace ky::webdesk {
namespace {

using ky::testing::RecordingApp;
using Value = nlohmann::ordered_json;
using Call = RecordingApp::Call;

// Parsing throws on malformed text. The tables below are filled before main runs, so a typo in one
// of their literals ends the whole program instead of failing one test.
Value json(const char* text) { return Value::parse(text); }

// One accepted page call. The test compares both sides of the bridge: what came out towards the
// application and what went back to the page.
struct Row {
    std::string name;
    std::string method;
    Value args;
    // Compared as a whole list, so a missing call, an extra one or another order fails the row.
    // Only set_setting expects two.
    std::vector<Call> calls;  // what reaches the application, in order
    Value answer;             // what the page gets
};

// The recording application answers with an object that names the call, which shows which call an
// answer came from: boot must carry the answer of snapshot. It has to stand above ROWS, because
// the globals of one file are initialized from top to bottom and ROWS copies it.
const Value RECORD_OF_SNAPSHOT = json(R"({"call": "snapshot"})");

// The want_thumbs rows show how arguments are converted. Ids become whole numbers and repeats
// stay: ["7", 8.9, true, 7] reaches the application as [7, 8, 1, 7] and is answered [7, 7], since
// only id 7 has an image. Any truthy second argument means LARGE. The library is passed as null
// when left out, "3" becomes 3, and -3 becomes 18446744073709551615, an unsigned number that names
// no library, so the answer is empty. start_transfer, by contrast, hands its ids on untouched,
// texts and fractions included.
const Row ROWS[] = {
    {"boot", "boot", json("[]"), {{"snapshot", json("[]")}}, RECORD_OF_SNAPSHOT},
    {"scan is a normal scan", "scan", json("[]"), {{"scan", json("[false]")}}, json(R"({"call": "scan"})")},
    {"cancel_scan", "cancel_scan", json("[]"), {{"cancel_scan", json("[]")}}, nullptr},
    {"library", "library", json("[]"), {{"library_payload", json("[]")}}, json(R"({"call": "library_payload"})")},
    {"want_thumbs small by default", "want_thumbs", json("[[7, 8]]"),
     {{"want_thumbs", json(R"([[7, 8], "SMALL", null])")}}, json("[7]")},
    {"want_thumbs large false", "want_thumbs", json("[[8], false]"), {{"want_thumbs", json(R"([[8], "SMALL", null])")}},
     json("[]")},
    {"want_thumbs large true", "want_thumbs", json("[[7], true]"), {{"want_thumbs", json(R"([[7], "LARGE", null])")}},
     json("[7]")},
    {"want_thumbs large truthy", "want_thumbs", json(R"([[7], "yes"])"),
     {{"want_thumbs", json(R"([[7], "LARGE", null])")}}, json("[7]")},
    {"want_thumbs ids as whole numbers", "want_thumbs", json(R"([["7", 8.9, true, 7]])"),
     {{"want_thumbs", json(R"([[7, 8, 1, 7], "SMALL", null])")}}, json("[7, 7]")},
    {"want_thumbs empty", "want_thumbs", json("[[]]"), {{"want_thumbs", json(R"([[], "SMALL", null])")}}, json("[]")},
    {"want_thumbs of the library named", "want_thumbs", json(R"([[7], false, "3"])"),
     {{"want_thumbs", json(R"([[7], "SMALL", 3])")}}, json("[7]")},
    {"want_thumbs of another library", "want_thumbs", json("[[7], false, 2]"),
     {{"want_thumbs", json(R"([[7], "SMALL", 2])")}}, json("[]")},
    {"want_thumbs of a negative library names none", "want_thumbs", json("[[7], false, -3]"),
     {{"want_thumbs", json(R"([[7], "SMALL", 18446744073709551615])")}}, json("[]")},
    {"choose_folder", "choose_folder", json("[]"), {{"choose_folder", json("[]")}}, json(R"({"call": "choose_folder"})")},
    {"set_setting then dest", "set_setting", json(R"(["theme", "light"])"),
     {{"set_setting", json(R"(["theme", "light"])")}, {"dest_info", json("[]")}},
     json(R"({"value": {"call": "set_setting"}, "dest": {"call": "dest_info"}})")},
    {"start_transfer passes ids and their library unchanged, not automatic", "start_transfer",
     json(R"([[3, "1", 2.5], 4])"), {{"start_transfer", json(R"([[3, "1", 2.5], 4, false])")}},
     json(R"({"call": "start_transfer"})")},
    {"pause", "pause", json("[]"), {{"pause", json("[]")}}, nullptr},
    {"resume", "resume", json("[]"), {{"resume", json("[]")}}, nullptr},
    {"stop", "stop", json("[]"), {{"stop", json("[]")}}, nullptr},
    {"back_to_library", "back_to_library", json("[]"), {{"back_to_library", json("[]")}}, nullptr},
    {"refresh_device", "refresh_device", json("[]"), {{"refresh_device", json("[]")}}, nullptr},
    {"open_path", "open_path", json(R"(["dest"])"), {{"open_path", json(R"(["dest"])")}}, true},
    {"open_link", "open_link", json(R"(["help"])"), {{"open_link", json(R"(["help"])")}}, true},
    {"open_link with no text", "open_link", json("[5]"), {{"open_link", json(R"(["5"])")}}, true},
    {"set_auto_backup truthy", "set_auto_backup", json("[1]"), {{"set_auto_backup", json("[true]")}},
     json(R"({"call": "set_auto_backup"})")},
    {"cancel_auto", "cancel_auto", json("[]"), {{"cancel_auto", json("[]")}}, nullptr},
    {"set_launch_at_login falsy", "set_launch_at_login", json(R"([""])"), {{"set_launch_at_login", json("[false]")}},
     json(R"({"call": "set_launch_at_login"})")},
    {"quit", "quit", json("[]"), {{"quit", json("[]")}}, nullptr},
    {"check_update is manual and answers nothing", "check_update", json("[]"), {{"check_update", json("[true]")}},
     nullptr},
    {"install_update", "install_update", json("[]"), {{"install_update", json("[]")}}, true},
    {"skip_update", "skip_update", json("[]"), {{"skip_update", json("[]")}}, nullptr},
};

// GoogleTest finds this function by its argument's type and uses it to show the parameter of a
// failed case, in place of a dump of the object's bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class WebdeskBridge : public ::testing::TestWithParam<Row> {};

// Runs one row through a fresh bridge and recorder, so no call of another row can show up in the
// compared list.
TEST_P(WebdeskBridge, reaches_its_call_and_answers) {
    const Row& row = GetParam();
    // Images exist for id 7 alone, one file in each size, which is why the want_thumbs rows get
    // back 7 and never 8 or 1. The folder has to outlive the application that looks into it, so it
    // is declared first.
    ky::testing::TempDir images;
    ky::testing::write_file(images / "7-360.jpg", "small");
    ky::testing::write_file(images / "7-1600.jpg", "large");
    RecordingApp app(images.path());
    const Value answer = Bridge(app).call(row.method, row.args);
    EXPECT_EQ(app.calls(), row.calls);
    // Comparing the text is also stricter about numbers than comparing the values: 1 and 1.0 are
    // equal as values but print differently.
    EXPECT_EQ(answer.dump(), row.answer.dump());  // key order included
}

// A row added to ROWS becomes a test with no further change here. If it is the first row of a new
// page method, the count in the next test must rise as well.
INSTANTIATE_TEST_SUITE_P(Methods, WebdeskBridge, ::testing::ValuesIn(ROWS), ky::testing::CaseName());

// Several rows share a method, nine of them want_thumbs, so the set counts distinct names rather
// than rows. The 22 is written by hand and not asked of the bridge: adding or removing a page
// method means changing both the table and this number.
TEST(WebdeskBridgeMethods, the_table_covers_every_page_method) {
    std::set<std::string> names;
    for (const Row& row : ROWS) names.insert(row.method);
    EXPECT_EQ(names.size(), 22u);
}

// Offers ids 0 to 249 with images for 7 and 230. Id 230 lies past the cut, so it must be missing
// from the answer although its image exists. Empty image files are enough, as the answer holds ids
// and no image data.
TEST(WebdeskBridgeMethods, want_thumbs_asks_for_the_first_200_ids_only) {
    ky::testing::TempDir images;
    ky::testing::write_file(images / "7-360.jpg", "");
    ky::testing::write_file(images / "230-360.jpg", "");
    RecordingApp app(images.path());
    Value ids = Value::array();
    for (int id = 0; id < 250; ++id) ids.push_back(id);
    // The outer array is the argument list and its single element is the list of ids; passing ids
    // alone would look like 250 separate arguments.
    EXPECT_EQ(Bridge(app).call("want_thumbs", Value::array({ids})), json("[7]"));
    ASSERT_EQ(app.calls().size(), 1u);
    // The first recorded argument is the shortened id list. Checking its size and both ends shows
    // that the cut keeps the front: 200 ids counted from 0 end at 199.
    const Value asked = app.calls()[0].args[0];
    ASSERT_EQ(asked.size(), 200u);
    EXPECT_EQ(asked.front(), 0);
    EXPECT_EQ(asked.back(), 199);
}

// A refusal is an ordinary answer with "ok" set to false, not an error. The bridge must neither
// throw for it nor reshape it, because the page reads the message from it.
TEST(WebdeskBridgeMethods, refusals_pass_unchanged) {
    RecordingApp app;
    const Value busy = json(R"({"ok": false, "message": "Kestrelyn is busy."})");
    app.answer("scan", busy);
    EXPECT_EQ(Bridge(app).call("scan", Value::array()).dump(), busy.dump());
}

// One malformed call with the complete text of the error it must raise; the text is compared in
// full, not searched for a part.
struct Failure {
    std::string name;
    std::string method;
    Value args;
    std::string text;
};

// The count texts follow the method's signature: a fixed count reads "takes 2 arguments", optional
// ones read "takes from 1 to 3", and the verb agrees with the number given, "1 was" but "4 were".
// The text "7" is refused as a list of ids, although the same text inside a list is a valid id.
const Failure FAILURES[] = {
    {"unknown method", "format_disk", json("[]"), "There is no page method format_disk."},
    {"private name", "_app", json("[]"), "There is no page method _app."},
    {"arguments not a list", "scan", json("{}"), "The arguments of scan must be a list."},
    {"too many", "scan", json("[1]"), "scan takes 0 arguments but 1 was given."},
    {"too few", "set_setting", json(R"(["workers"])"), "set_setting takes 2 arguments but 1 was given."},
    {"past the optional", "want_thumbs", json("[[], true, 3, 4]"),
     "want_thumbs takes from 1 to 3 arguments but 4 were given."},
    {"library not a whole number", "want_thumbs", json(R"([[1], false, "new"])"),
     "invalid literal for int() with base 10: 'new'"},
    {"start_transfer without its library", "start_transfer", json("[[1]]"),
     "start_transfer takes 2 arguments but 1 was given."},
    {"ids a text", "want_thumbs", json(R"(["7"])"), "want_thumbs needs a list of ids."},
    {"id not a whole number", "want_thumbs", json(R"([[1, "x"]])"), "invalid literal for int() with base 10: 'x'"},
};

void PrintTo(const Failure& row, std::ostream* out) { *out << row.name; }

class WebdeskBridgeFailures : public ::testing::TestWithParam<Failure> {};

// Besides the text, this checks that arguments are examined before the application is called, so a
// rejected call has no effect.
TEST_P(WebdeskBridgeFailures, fail_with_a_text_and_reach_nothing) {
    const Failure& row = GetParam();
    RecordingApp app;
    try {
        Bridge(app).call(row.method, row.args);
        // Reached only if the call returned. It records the failure without throwing, so the check
        // after the handler still runs.
        ADD_FAILURE() << "no failure";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()), row.text);
    }
    EXPECT_TRUE(app.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Calls, WebdeskBridgeFailures, ::testing::ValuesIn(FAILURES), ky::testing::CaseName());

// The settings store and destination record behind set_setting are the real ones.
class SettingsApp : public RecordingApp {
  public:
    explicit SettingsApp(const std::filesystem::path& file) : settings(file) {}
    // Replaces the recorder's canned answer, so the reply carries what the real store made of the
    // value.
    Value set_setting(const std::string& name, const Value& value) override { return settings.set(name, value); }
    // The namespace must be spelled out, since the plain name would find this member instead of
    // the free function. The destination is read at the time of the call, so it reflects what
    // set_setting has just stored.
    Value dest_info() const override { return webdesk::dest_info(settings["dest"].get<std::string>()); }
    Settings settings;
};

// Asks for 20 workers and gets 8 back: the page is told what the store kept, not what it sent. The
// destination is stored beforehand, straight through the store, so its path in the answer is
// known.
TEST(WebdeskBridgeSettings, answers_the_stored_value_then_the_destination) {
    ky::testing::TempDir home;
    SettingsApp app(home / "settings.json");
    app.settings.set("dest", (home / "Pictures").string());
    const Value answer = Bridge(app).call("set_setting", json(R"(["workers", 20])"));
    EXPECT_EQ(answer["value"], 8);
    ASSERT_EQ(answer.size(), 2u);
    // The JSON type keeps insertion order, so the first key shows that "value" comes before
    // "dest".
    EXPECT_EQ(answer.begin().key(), "value");
    EXPECT_EQ(answer["dest"]["path"], (home / "Pictures").string());
    EXPECT_TRUE(answer["dest"]["free"].is_number());
}

TEST(WebdeskBridgeSettings, an_unknown_setting_fails_with_the_store_text) {
    ky::testing::TempDir home;
    SettingsApp app(home / "settings.json");
    // The inner handler checks the text and throws again so that EXPECT_THROW can check the type.
    // Without the second throw the macro would see no exception and fail.
    EXPECT_THROW(
        {
            try {
                Bridge(app).call("set_setting", json(R"(["colour", "red"])"));
            } catch (const Error& error) {
                EXPECT_STREQ(error.what(), "Unknown setting colour");
                throw;
            }
        },
        Error);
}

// The "throw:" prefix makes the recorder raise the rest as an error instead of returning it. The
// bridge must let that error through with its text intact, adding no method name or other
// wrapping.
TEST(WebdeskBridgeSettings, a_failure_of_the_call_passes_unchanged) {
    RecordingApp app;
    app.answer("library_payload", "throw:The library is gone.");
    EXPECT_THROW(
        {
            try {
                Bridge(app).call("library", Value::array());
            } catch (const Error& error) {
                EXPECT_STREQ(error.what(), "The library is gone.");
                throw;
            }
        },
        Error);
}

}  // namespace
}  // namespace ky::webdesk

namespace ky::webdesk::testing {
namespace {

// The bridge over the real application object, its neighbours fakes.
class WebdeskBridgeDesk : public DeskFixture {};

TEST_F(WebdeskBridgeDesk, boot_answers_the_snapshot) {
    auto desk = make_desk();
    // The comparison snapshot is taken after the call, so a field that can change by itself
    // between the two has to be removed from both before they are compared.
    Value answer = Bridge(*desk).call("boot", Value::array());
    Value snapshot = desk->snapshot();
    // The free space of the destination's disk moves while other programs write.
    answer["dest"].erase("free");
    snapshot["dest"].erase("free");
    EXPECT_EQ(answer.dump(), snapshot.dump());
    EXPECT_EQ(answer["token"], desk->token);
}

// Five calls go in but only four reach the thumbnail log: the one naming library 1 is dropped,
// because the desk is still at generation 0. The other entries show the 200 id limit, the empty
// request, the text "7" turned into a number, and the image size, 360 for small and 1600 for
// large.
TEST_F(WebdeskBridgeDesk, want_thumbs_reaches_the_thumbnail_service) {
    auto desk = make_desk();
    Value many = Value::array();
    for (int id = 0; id < 250; ++id) many.push_back(id);
    Value first_200 = Value::array();
    for (int id = 0; id < 200; ++id) first_200.push_back(id);
    const Bridge bridge(*desk);
    EXPECT_EQ(bridge.call("want_thumbs", Value::array({many})), Value::array());
    EXPECT_EQ(bridge.call("want_thumbs", Value::parse("[[]]")), Value::array());
    bridge.call("want_thumbs", Value::parse(R"([["7"], true])"));
    // Ids of the current library (none was read yet: generation 0) are asked for; those of any
    // other would name other items.
    bridge.call("want_thumbs", Value::parse("[[8], false, 0]"));
    EXPECT_EQ(bridge.call("want_thumbs", Value::parse("[[9], false, 1]")), Value::array());
    EXPECT_EQ(calls_->calls(), (std::vector<std::string>{"want " + first_200.dump() + " 360", "want [] 360",
                                                          "want [7] 1600", "want [8] 360"}));
}

}  // namespace
}  // namespace ky::webdesk::testing
