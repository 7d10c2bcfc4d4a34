// The settings store: what a file on disk gives after loading, how each kind of setting is
// normalised, the exact bytes of a save, and that a refused change or a failed save never
// touches the file.
#include "webdesk/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/data_paths.h"
#include "core/error.h"
#include "tests/desktop/log_capture.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace ky::webdesk {
namespace {

namespace fs = std::filesystem;
using ky::testing::read_file;
using ky::testing::TempDir;

// Checks the settings store against real files in temporary folders, mostly through tables whose
// rows give an input and the expected result. Loading and setting follow different rules: loading
// takes a value of the right type as it is and falls back to the default otherwise, while set
// converts and limits the value, then saves. So 12 workers survive a load but become 8 through
// set. A set that is refused throws and changes nothing, while a save that fails is logged and
// keeps the new value in memory.
Value json(const char* text) {
    return Value::parse(text);
}

// Binary mode writes the bytes exactly as given, which the rows with a byte order mark and invalid
// UTF-8 need. The stream closes on return, so the content is on disk before a Settings object
// reads it.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// DEFAULTS with `changes` applied, in DEFAULTS order.
Value defaults_with(const Value& changes) {
    // Assigning to a key that exists keeps its place, so the result can be compared as text. A key
    // missing from DEFAULTS would be added at the end.
    Value values = DEFAULTS();
    for (const auto& [key, value] : changes.items()) values[key] = value;
    return values;
}

TEST(WebdeskSettingsConstants, DefaultsInTheirOrderWithTheDestinationUnderHome) {
    // A fixed home folder makes the destination predictable on any machine. DEFAULTS, checked
    // further down, uses the real one.
    const Value defaults = _defaults("/home/u");
    std::vector<std::string> keys;
    for (const auto& [key, value] : defaults.items()) keys.push_back(key);
    // The order is part of the check because a save writes the keys in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"theme", "dest", "flatten", "heic", "delete_heic", "report",
                                              "workers", "autoscan", "tray", "auto_backup", "last_phone",
                                              "last_wifi", "update_check", "update_skip", "update_checked"}));
    EXPECT_EQ(defaults["dest"], "/home/u/Pictures/Kestrelyn");
    EXPECT_EQ(DEFAULTS()["dest"], (data_paths::home() / "Pictures" / "Kestrelyn").string());
    EXPECT_EQ(APP_DATA(), data_paths::app_data());
}

TEST(WebdeskSettingsConstants, ResourceFolderAndHelpPage) {
    TempDir dir;
    const fs::path installed = dir / "opt";
    const fs::path build = dir / "build";
    fs::create_directories(installed / "webui");
    fs::create_directories(build / "app");
    // The page beside the program wins; a program inside the build tree takes the sources.
    EXPECT_EQ(_resource_root(installed, build, "/src"), installed);
    EXPECT_EQ(_resource_root(build / "app", build, "/src"), "/src");
    EXPECT_EQ(_resource_root(dir / "elsewhere", build, "/src"), dir / "elsewhere");

    // Bytes outside ASCII are escaped one by one, so the two bytes of one letter become %C3%85. An
    // unescaped "#" would end the path and start a fragment, while the slashes must stay.
    EXPECT_EQ(_file_url("/a b/\xC3\x85sa #1/help.html"), "file:///a%20b/%C3%85sa%20%231/help.html");
    // This test runs from the build tree, so the help page is the one in the sources.
    ASSERT_TRUE(HELP_URL().starts_with("file://"));
    EXPECT_EQ(HELP_URL(), _file_url(ROOT() / "ui_assets" / "help.html"));
    EXPECT_TRUE(fs::is_regular_file(ROOT() / "ui_assets" / "help.html"));
    // The help page must keep the "connect" anchor, or a link to that section would open the page
    // at its top.
    EXPECT_NE(read_file(ROOT() / "ui_assets" / "help.html").find("id=\"connect\""), std::string::npos);
    EXPECT_EQ(WEBUI(), ROOT() / "webui");
}

struct LoadRow {
    std::string name;
    std::optional<std::string> file;  // none: no file at all
    Value changes;                    // the values that differ from DEFAULTS after loading
};

// Mixes good and bad entries: 12 is above the limit that set applies but is a whole number and is
// taken, 1 is not a true or false and leaves "flatten" at its default, and "unknown" is dropped.
const std::string PART_FILE =
    R"({"workers": 12, "theme": "blue", "flatten": 1, "unknown": "x", "report": false})";

// A bad entry costs just that entry, but a file that cannot be read as a whole gives the defaults
// throughout. The "cut off" row ends inside the text "blue", after a complete "workers": 12, and
// even that value is not taken. Types are matched strictly: 5.0 and true are not whole numbers,
// and a list of pairs is no map, though set accepts one.
const LoadRow LOAD_ROWS[] = {
    {"no file", std::nullopt, Value::object()},
    {"values taken unchanged and others ignored", PART_FILE,
     json(R"({"theme": "blue", "report": false, "workers": 12})")},
    {"only exact types are taken",
     R"({"workers": 5.0, "heic": "yes", "dest": 5, "auto_backup": [["a", "b"]], "last_phone": null, "tray": 0})",
     Value::object()},
    {"true is not a whole number", R"({"workers": true})", Value::object()},
    {"map entries are not checked", R"({"auto_backup": {"x": 1}, "last_wifi": true})",
     json(R"({"auto_backup": {"x": 1}, "last_wifi": true})")},
    {"byte order mark", "\xEF\xBB\xBF" + PART_FILE, Value::object()},
    {"cut off", PART_FILE.substr(0, 30), Value::object()},
    {"top level list", "[" + PART_FILE + "]", Value::object()},
    {"top level text", R"("workers")", Value::object()},
    {"invalid UTF-8", "{\"workers\": 5, \"last_phone\": \"\xFF\"}", Value::object()},
    {"empty file", "", Value::object()},
};

void PrintTo(const LoadRow& row, std::ostream* out) {
    *out << row.name;
}

class WebdeskSettingsLoad : public ::testing::TestWithParam<LoadRow> {};

TEST_P(WebdeskSettingsLoad, TakesWhatTheFileGives) {
    TempDir dir;
    const fs::path path = dir / "settings.json";
    // A row without a file leaves the path empty, which is a different case from the row whose
    // file has no bytes.
    if (GetParam().file) write_file(path, *GetParam().file);
    const Settings settings(path);
    EXPECT_EQ(settings.path, path);
    // Compared as text, so the key order counts too.
    EXPECT_EQ(settings.values().dump(), defaults_with(GetParam().changes).dump());
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskSettingsLoad, ::testing::ValuesIn(LOAD_ROWS), ky::testing::CaseName());

TEST(WebdeskSettingsSave, TheNextSaveKeepsLoadedValuesAndDropsUnknownKeys) {
    TempDir dir;
    write_file(dir / "settings.json", PART_FILE);
    Settings settings(dir / "settings.json");
    // Changing one setting writes them all, so this call is what removes the unknown key from the
    // file.
    settings.set("heic", true);
    const Value saved = Value::parse(read_file(dir / "settings.json"));
    // The 12 workers are still there: set limits the value it is given, not the others that were
    // loaded earlier.
    EXPECT_EQ(
        saved.dump(),
        defaults_with(json(R"({"theme": "blue", "heic": true, "report": false, "workers": 12})")).dump());
}

// The stored value is expected in three places: as the result of set, in memory and in a store
// loaded afresh from the file.
struct SetRow {
    std::string name;
    std::string key;
    Value value;
    Value stored;
};

// Workers are cut to a whole number and kept between 1 and 8, so 2.9 gives 2 and -3 gives 1. A
// theme other than an exact "light" becomes "dark", even "Light". Switches take the truth of the
// value, so "x" is true while 0, an empty list and null are false. Other values become texts in
// Python's spelling, such as "None" and "True".
const SetRow SET_ROWS[] = {
    {"workers raised to one", "workers", 0, 1},
    {"workers negative", "workers", -3, 1},
    {"workers lowered to eight", "workers", 12, 8},
    {"workers from text", "workers", "5", 5},
    {"workers from a real", "workers", 2.9, 2},
    {"workers from true", "workers", true, 1},
    {"theme compared exactly", "theme", "Light", "dark"},
    {"theme light", "theme", "light", "light"},
    {"theme not a text", "theme", 1, "dark"},
    {"report from a text", "report", "x", true},
    {"report from zero", "report", 0, false},
    {"report from an empty list", "report", Value::array(), false},
    {"report from null", "tray", nullptr, false},
    {"auto backup map made texts", "auto_backup", json(R"({"a": 1, "b": null})"),
     json(R"({"a": "1", "b": "None"})")},
    {"auto backup from pairs", "auto_backup", json(R"([["x", true], ["y", "Phone"]])"),
     json(R"({"x": "True", "y": "Phone"})")},
    {"text setting unchanged", "dest", "/media/\xC3\x85sa/Photos", "/media/\xC3\x85sa/Photos"},
    {"text setting from a number", "update_skip", 2.5, "2.5"},
    {"text setting from null", "update_skip", nullptr, "None"},
    {"invalid UTF-8 of a phone name replaced", "last_phone",
     std::string("Ph\xFF"
                 "one"),
     "Ph\xEF\xBF\xBD"
     "one"},
};

void PrintTo(const SetRow& row, std::ostream* out) {
    *out << row.name;
}

class WebdeskSettingsSet : public ::testing::TestWithParam<SetRow> {};

TEST_P(WebdeskSettingsSet, StoresSavesAndReturnsTheNormalisedValue) {
    const SetRow& row = GetParam();
    TempDir dir;
    Settings settings(dir / "settings.json");
    EXPECT_EQ(settings.set(row.key, row.value), row.stored);
    EXPECT_EQ(settings[row.key], row.stored);
    // A new store reads the file again, which shows that the normalised value was saved and that
    // loading accepts it without a change.
    EXPECT_EQ(Settings(dir / "settings.json")[row.key], row.stored);
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskSettingsSet, ::testing::ValuesIn(SET_ROWS), ky::testing::CaseName());

struct RefusedRow {
    std::string name;
    std::string key;
    Value value;
    std::string message;
};

// The messages follow the wording of Python's own errors and are compared in full. A text is not
// refused for being a text: "5" is accepted for workers, "lots" is not.
const RefusedRow REFUSED_ROWS[] = {
    {"unknown key", "nope", 1, "Unknown setting nope"},
    {"auto backup from a number", "auto_backup", 5, "'int' object is not iterable"},
    {"workers from a word", "workers", "lots", "invalid literal for int() with base 10: 'lots'"},
    {"workers from a list", "workers", Value::array(),
     "int() argument must be a string, a bytes-like object or a real number, not 'list'"},
};

void PrintTo(const RefusedRow& row, std::ostream* out) {
    *out << row.name;
}

class WebdeskSettingsRefused : public ::testing::TestWithParam<RefusedRow> {};

TEST_P(WebdeskSettingsRefused, LeavesTheValuesAndTheFileAlone) {
    const RefusedRow& row = GetParam();
    TempDir dir;
    Settings settings(dir / "settings.json");
    // A first successful change creates the file and moves a value off its default, so both
    // comparisons at the end have something to lose.
    settings.set("auto_backup", json(R"({"serial": "Phone"})"));
    const Value before = settings.values();
    const std::string file_before = read_file(dir / "settings.json");
    try {
        settings.set(row.key, row.value);
        // Reached when set returns normally. Without this line a change that was wrongly accepted
        // could pass unnoticed whenever it left the values equal.
        ADD_FAILURE() << "set did not refuse";
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), row.message);
    }
    EXPECT_EQ(settings.values(), before);
    EXPECT_EQ(read_file(dir / "settings.json"), file_before);
}

INSTANTIATE_TEST_SUITE_P(Table, WebdeskSettingsRefused, ::testing::ValuesIn(REFUSED_ROWS),
                         ky::testing::CaseName());

TEST(WebdeskSettingsSave, FirstSaveWritesTheWholeFileAsciiOnlyWithoutFinalNewline) {
    TempDir dir;
    // Neither folder exists yet: the first save creates both.
    const fs::path path = dir / "data" / "Kestrelyn" / "settings.json";
    Settings settings(path);
    // The destination is the default that depends on the home folder. Setting it lets the whole
    // file match fixed bytes on any machine, and its non-ASCII letter tests the escaping.
    settings.set("dest", "/home/\xC3\x85sa/Pictures/Kestrelyn");
    EXPECT_EQ(read_file(path), read_file(fs::path(KY_WEBDESK_TEST_DATA) / "first_settings.json"));
    // The save goes through a temporary file beside the target, and none may remain once it has
    // succeeded.
    EXPECT_FALSE(fs::exists(path.parent_path() / "settings.tmp"));
    EXPECT_EQ(Settings(path).values().dump(), settings.values().dump());
    // The escaped letter in the file must come back as the same UTF-8 bytes.
    EXPECT_EQ(Settings(path)["dest"], "/home/\xC3\x85sa/Pictures/Kestrelyn");
}

TEST(WebdeskSettingsSave, AFailedSaveKeepsTheNewValueInMemoryAndTheOldFile) {
    auto& log = ky::testing::LogCapture::attached();
    TempDir dir;
    Settings settings(dir / "settings.json");
    // This save succeeds and gives the file the value 4, which has to survive the failure below.
    settings.set("workers", 4);
    const std::string file_before = read_file(dir / "settings.json");
    // The temporary file cannot be opened for writing while a folder has its name, even as root.
    fs::create_directory(dir / "settings.tmp");
    log.clear();
    // A failed save does not throw: the caller gets the new value as usual, and the log is where
    // the failure shows.
    EXPECT_EQ(settings.set("workers", 6), 6);
    EXPECT_EQ(settings["workers"], 6);
    EXPECT_EQ(read_file(dir / "settings.json"), file_before);
    const std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("ERROR webdesk: Could not save settings")) << lines.front();
    // The two now differ: memory has 6, but a restart would bring back 4.
    EXPECT_EQ(Settings(dir / "settings.json")["workers"], 4);
}

TEST(WebdeskSettingsSave, ConcurrentChangesLeaveTheFileOfOneCompletedChange) {
    TempDir dir;
    Settings settings(dir / "settings.json");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&settings, t] {
            for (int i = 0; i < 20; ++i) {
                settings.set("last_phone", "phone " + std::to_string(t) + "-" + std::to_string(i));
                // The values run from 1 to 8, so none is changed by the limits. With the line
                // above, the four threads make 160 changes to two keys of one file.
                settings.set("workers", 1 + (i + t) % 8);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The file has to parse, so no two saves were mixed, and it has to equal the values in memory.
    // An older state written after a newer one would fail here.
    EXPECT_EQ(Value::parse(read_file(dir / "settings.json")).dump(), settings.values().dump());
}

}  // namespace
}  // namespace ky::webdesk
