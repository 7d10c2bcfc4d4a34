// Start at login and opening paths and links: the choices against a recording opener, the
// autostart folder for real in a private XDG_CONFIG_HOME, and one real open through GIO with a
// folder handler of the test's own.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tests/webdesk/window_fakes.h"

namespace ky::webdesk::testing {
namespace {

// Calls open_path, open_link and set_launch_at_login on a desk and compares the answer with what
// reached the opener, the disk and the log. open_path has three kinds of answer: true when
// something was opened, false when there is nothing to open, and a record of ok, path and message
// when opening failed. A case steers it beforehand through the desk's result and dest setting and
// the fixture's log_path_ and open_fails_. The recorders gather over a whole case, so one that
// makes several checks clears them in between.
class WebdeskOpenPaths : public WindowFixture {
  protected:
    // Matches only the start of a line, and looks at every line captured since the last clear; a
    // second check in one case therefore needs the capture cleared first.
    bool logged_open_failure() const {
        const auto lines = log_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.starts_with("ERROR webdesk: Could not open"); });
    }
    ky::testing::TempDir files_;
};

TEST_F(WebdeskOpenPaths, OpensTheNamedTargetOrAnswersFalseSilently) {
    auto desk = make_window_desk();
    const std::filesystem::path log_file = files_.path() / "kestrelyn.log";
    // One row sets the state, names the target and gives the one URI expected. An empty URI
    // doubles as the expected answer false.
    struct Case {
        std::string name;
        std::string which;
        Value result;
        bool with_log;
        std::string opened;  // empty: nothing opened, answer false
    };
    const std::vector<Case> cases{
        {"report before any transfer", "report", nullptr, true, ""},
        {"report of a run without one", "report", {{"report", nullptr}, {"copied", 3}}, true, ""},
        {"report of a run with one",
         "report",
         {{"report", "/photos/receipt 1.csv"}},
         true,
         "file:///photos/receipt%201.csv"},
        {"run's folder before any transfer", "run_dest", nullptr, true, ""},
        {"run's folder", "run_dest", {{"dest", "/"}, {"report", nullptr}}, true, "file:///"},
        {"log", "log", nullptr, true, "file://" + log_file.string()},
        {"log when none could be made", "log", nullptr, false, ""},
        {"unknown", "photos", {{"report", "/photos/receipt.csv"}}, true, ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // One desk serves the whole table, so what an earlier row opened or logged must go first.
        opened_->clear();
        ky::testing::LogCapture::attached().clear();
        desk->result = row.result;
        // Changed after the desk was made: the log's path is asked for when it is needed, not kept
        // from the start.
        log_path_ = row.with_log ? std::optional(log_file) : std::nullopt;
        // Compared with a plain boolean, so a failure record would not pass for either answer.
        EXPECT_EQ(desk->open_path(row.which), Value(!row.opened.empty()));
        EXPECT_EQ(opened_->calls(), row.opened.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{row.opened});
        EXPECT_TRUE(log_lines().empty()) << ::testing::PrintToString(log_lines());
    }
}

TEST_F(WebdeskOpenPaths, AMissingDestinationIsCreatedThenOpened) {
    auto desk = make_window_desk();
    // Two levels are missing, so the parent has to be made as well.
    const std::filesystem::path dest = files_.path() / "Pictures" / "Kestrelyn";
    desk->settings.set("dest", dest.string());
    EXPECT_EQ(desk->open_path("dest"), true);
    EXPECT_TRUE(std::filesystem::is_directory(dest));
    EXPECT_EQ(opened_->calls(), std::vector<std::string>{"file://" + dest.string()});
    EXPECT_EQ(desk->open_path("dest"), true);  // an existing folder is no error
}

// A failure answers the path and the reason, for the page to show where the person can see it.
TEST_F(WebdeskOpenPaths, AFolderThatCannotBeMadeOrOpenedAnswersItsPathAndReasonAndIsLogged) {
    auto desk = make_window_desk();
    // A file where a parent folder should be.
    std::ofstream(files_.path() / "blocked") << "x";
    // The parent is a regular file, so making the folder fails with ENOTDIR even for root, whom
    // missing permissions would not stop.
    const std::string blocked = (files_.path() / "blocked" / "Kestrelyn").string();
    desk->settings.set("dest", blocked);
    EXPECT_EQ(desk->open_path("dest"),
              (Value{{"ok", false}, {"path", blocked}, {"message", std::strerror(ENOTDIR)}}));
    // A folder that could not be made must not be handed to the opener.
    EXPECT_TRUE(opened_->calls().empty());
    EXPECT_TRUE(logged_open_failure());

    // Without this the line logged by the first failure would satisfy the second check.
    ky::testing::LogCapture::attached().clear();
    // This folder exists, so the opener is the only step left that can fail, and its own text must
    // come back as the message.
    desk->settings.set("dest", files_.path().string());
    open_fails_ = true;
    EXPECT_EQ(desk->open_path("dest"), (Value{{"ok", false},
                                              {"path", files_.path().string()},
                                              {"message", "No application is registered for this."}}));
    EXPECT_TRUE(logged_open_failure());
}

// The folder a run wrote to is opened as it is: one that has gone is not made again empty.
TEST_F(WebdeskOpenPaths, ARunsFolderThatHasGoneIsToldNotMadeAgain) {
    auto desk = make_window_desk();
    const std::filesystem::path gone = files_.path() / "gone";
    std::ofstream(files_.path() / "a file") << "x";
    // The first path does not exist; the second exists but is a file, which must be refused rather
    // than opened as a document.
    const std::vector<std::pair<std::filesystem::path, int>> cases{{gone, ENOENT},
                                                                   {files_.path() / "a file", ENOTDIR}};
    for (const auto& [folder, reason] : cases) {
        SCOPED_TRACE(folder.string());
        desk->result = {{"dest", folder.string()}};
        EXPECT_EQ(desk->open_path("run_dest"),
                  (Value{{"ok", false}, {"path", folder.string()}, {"message", std::strerror(reason)}}));
    }
    // This is where run_dest differs from dest, which makes its folder when it is missing.
    EXPECT_FALSE(std::filesystem::exists(gone));
    EXPECT_TRUE(opened_->calls().empty());
}

TEST_F(WebdeskOpenPaths, LinksOpenTheSetupPageOrTheHelp) {
    auto desk = make_window_desk();
    EXPECT_TRUE(desk->open_link("apple_devices"));
    EXPECT_EQ(opened_->calls(), std::vector<std::string>{"apple devices download"});
    // Opening the setup page also asks for one refresh; the help link below is checked for its
    // address alone.
    EXPECT_EQ(calls_->calls(), std::vector<std::string>{"refresh"});

    opened_->clear();
    EXPECT_TRUE(desk->open_link("help"));
    EXPECT_EQ(opened_->calls(), std::vector<std::string>{HELP_URL()});
    open_fails_ = true;
    // A link that fails answers plain false, without the path and message that open_path gives.
    EXPECT_FALSE(desk->open_link("help"));

    opened_->clear();
    EXPECT_FALSE(desk->open_link("store"));
    EXPECT_TRUE(opened_->calls().empty());
}

TEST_F(WebdeskOpenPaths, StartAtLoginAnswersWhatTheAutostartFolderHolds) {
    auto desk = make_window_desk();
    ky::testing::ScopedEnv config("XDG_CONFIG_HOME", files_.path().c_str());
    // Switching off what was never on succeeds, with no entry or autostart folder there yet.
    EXPECT_EQ(desk->set_launch_at_login(false), (Value{{"ok", true}, {"value", false}}));
    EXPECT_EQ(desk->set_launch_at_login(true), (Value{{"ok", true}, {"value", true}}));
    EXPECT_TRUE(std::filesystem::exists(files_.path() / "autostart" / "Kestrelyn.desktop"));
    EXPECT_EQ(desk->set_launch_at_login(false), (Value{{"ok", true}, {"value", false}}));

    // A file where the autostart folder should be (root may write anywhere, but not through that).
    std::filesystem::remove_all(files_.path() / "autostart");
    std::ofstream(files_.path() / "autostart") << "x";
    const Value answer = desk->set_launch_at_login(true);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with("Linux didn't allow that: ")) << answer.dump();
    // The reason's wording is left open, but there must be one after the prefix.
    EXPECT_GT(answer["message"].get<std::string>().size(), std::string("Linux didn't allow that: ").size());
}

// The real opener: GIO launches the default application for folders, here a desktop entry of the
// test's own whose program writes the path it was given to a file.
TEST_F(WebdeskOpenPaths, TheDestinationOpensInTheDefaultFolderApplication) {
    const std::filesystem::path data = files_.path() / "data";
    const std::filesystem::path config = files_.path() / "config";
    const std::filesystem::path output = files_.path() / "opened.txt";
    const std::filesystem::path handler = files_.path() / "handler.sh";
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(config);
    // Left empty and used as the system's data folder below, so applications installed on the
    // machine cannot take part in the choice.
    std::filesystem::create_directories(files_.path() / "no-system-data");
    // The text goes to a .part file that is then renamed, so once opened.txt exists it is complete
    // and the wait below cannot read half a path.
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << output.string() << ".part'\nmv '"
                           << output.string() << ".part' '" << output.string() << "'\n";
    // A file stream creates the script without execute permission, and the Exec line runs it
    // directly.
    ASSERT_EQ(::chmod(handler.c_str(), 0755), 0);
    // %f hands the program a local path instead of a URI, which is why the output can be compared
    // with the plain path.
    std::ofstream(data / "applications" / "ky-folder-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Folder handler\nExec=" << handler.string()
        << " %f\nMimeType=inode/directory;\n";
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\ninode/directory=ky-folder-handler.desktop\n";
    ky::testing::ScopedEnv data_home("XDG_DATA_HOME", data.c_str());
    ky::testing::ScopedEnv data_dirs("XDG_DATA_DIRS", (files_.path() / "no-system-data").c_str());
    ky::testing::ScopedEnv config_home("XDG_CONFIG_HOME", config.c_str());
    // Stops the case here when there is no session bus, before anything is launched.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run in a session of its own";

    Neighbours neighbours = fakes();  // the opener stays the real one
    auto desk = std::make_shared<WebDesk>(false, false, std::move(neighbours));
    // The space in the name shows that the path survives its way through a URI. The folder does
    // not exist yet; open_path makes it, and the receipt below is written into it.
    const std::filesystem::path dest = files_.path() / "My Photos" / "Kestrelyn";
    desk->settings.set("dest", dest.string());

    EXPECT_EQ(desk->open_path("dest"), true);
    // open_path answers without waiting for the handler, which writes its file in a process of its
    // own.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(output); })) << ::testing::PrintToString(log_lines());
    EXPECT_EQ(ky::testing::read_file(output), dest.string());

    // No application takes a receipt here: the answer carries the desktop's own reason.
    const std::filesystem::path receipt = dest / "transfer_20250314_091502_3f9c2a1e.csv";
    // The receipt really exists, so the refusal comes from the lack of an application for it: the
    // one handler registered here takes folders only.
    std::ofstream(receipt) << "remote,local\n";
    desk->result = {{"report", receipt.string()}};
    const Value refused = desk->open_path("report");
    EXPECT_EQ(refused["ok"], false) << refused.dump();
    EXPECT_EQ(refused["path"], receipt.string());
    EXPECT_FALSE(refused["message"].get<std::string>().empty());
    EXPECT_FALSE(refused["message"].get<std::string>().starts_with("Could not open")) << "GIO's text alone";
}

}  // namespace
}  // namespace ky::webdesk::testing
