/*
 * Checks the switch that starts the program at login, from the functions that turn it on and off
 * down to the desktop entry they leave on disk. The fixture points the configuration folder into a
 * temporary directory, so the real user's autostart folder is not touched. The later cases test
 * the two layers of quoting in that entry, first as text and then by letting GLib parse and launch
 * it.
 */
#include "app/desktop/launch_at_login.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "core/error.h"
#include "platform/autostart_entry.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace ky::desktop {
namespace {

using ky::testing::ChildProcess;
using ky::testing::Launch;
using ky::testing::ScopedEnv;
using ky::testing::TempDir;

class LaunchAtLoginTest : public ::testing::Test {
  protected:
    TempDir tmp;
    // Uses tmp, so it has to be declared after it. The folder itself is not created here, which
    // leaves that to the code under test.
    ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").c_str()};
    fs::path entry = tmp / "config" / "autostart" / "Kestrelyn.desktop";
};

TEST_F(LaunchAtLoginTest, EnableWritesTheEntryAndDisableRemovesIt) {
    EXPECT_EQ(autostart_file(), entry);
    EXPECT_FALSE(launch_at_login());
    EXPECT_FALSE(set_launch_at_login(false)) << "removing a missing entry is no error";

    EXPECT_TRUE(set_launch_at_login(true));
    // Turning it on twice must succeed and still leave a single entry, which is counted below.
    EXPECT_TRUE(set_launch_at_login(true));
    EXPECT_TRUE(launch_at_login());
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(launch_command(), "\"" + program + "\" --background");
    const std::string text = ky::testing::read_file(entry);
    // The command is escaped a second time as a desktop-file string, on top of its quoting. The
    // newlines on both sides make sure that the whole line matches.
    EXPECT_NE(text.find("\nExec=" + platform::desktop_string_escape(launch_command()) + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1)
        << "one entry, no temporary files left";

    EXPECT_FALSE(set_launch_at_login(false));
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(LaunchAtLoginTest, AnyEntryFileCountsAsOn) {
    fs::create_directories(entry.parent_path());
    // The entry names another copy of the program and still counts, so the answer depends on the
    // file being there and not on its content.
    std::ofstream(entry) << "[Desktop Entry]\nExec=/opt/other-copy/kestrelyn --background\n";
    EXPECT_TRUE(launch_at_login());
}

TEST_F(LaunchAtLoginTest, AFailedChangeReachesTheCallerAsAnOsError) {
    // A regular file in place of the folder makes it impossible to create the autostart folder
    // below it. Writing must throw, while reading the setting just says off.
    std::ofstream(tmp / "config") << "a file where the folder should be";
    EXPECT_THROW(set_launch_at_login(true), OsError);
    EXPECT_FALSE(launch_at_login());
}

TEST(DesktopExecQuote, QuotesEveryArgumentAsOne) {
    // Double quotes, dollar signs, backticks and backslashes get a backslash, and a percent sign
    // is doubled because a single one starts a field code. An empty argument becomes a pair of
    // quotes, so it is not lost.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/kestrelyn", R"("/usr/bin/kestrelyn")"},
        {"/opt/My Apps/kestrelyn", R"("/opt/My Apps/kestrelyn")"},
        {R"(/a "b"/c)", R"("/a \"b\"/c")"},
        {"/a'b", R"("/a'b")"},
        {"/$HOME/`id`", R"("/\$HOME/\`id\`")"},
        {R"(/back\slash)", R"("/back\\slash")"},
        {"/100%/x%f", R"("/100%%/x%%f")"},
        {"", R"("")"},
    };
    for (const auto& [argument, quoted] : cases)
        EXPECT_EQ(platform::desktop_exec_quote(argument), quoted) << argument;
    // The byte 0xff never occurs in valid UTF-8, so such a path is refused instead of being
    // written to the entry.
    EXPECT_THROW(platform::desktop_exec_quote("/bad\xff"), Error);
    EXPECT_EQ(platform::desktop_string_escape("a\\b\nc"), "a\\\\b\\nc");
}

// The desktop reads the entry back through GLib's desktop-entry parser, as GNOME's session does.
TEST_F(LaunchAtLoginTest, AnAwkwardProgramPathStaysOneArgumentWhenTheDesktopRunsIt) {
    // GLib reads "%%" as a literal "%" only when it launches, not when it looks for the program,
    // so a path with "%" in it is left out here.
    const fs::path folder = tmp / R"(dir with "double" and 'single' quotes $HOME `x` \back)";
    fs::create_directories(folder);
    const fs::path program = folder / "kestrelyn program";
    // The script writes its own path and then each argument on a line of its own, so a path that
    // was split at a space would show up as extra lines.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$KY_ARGUMENTS_FILE\"\n";
    fs::permissions(program, fs::perms::owner_all);
    const fs::path arguments = tmp / "arguments";
    ScopedEnv out("KY_ARGUMENTS_FILE", arguments.c_str());

    const std::string exec = platform::desktop_exec_quote(program.string()) + " --background";
    platform::write_autostart_entry(entry, "Kestrelyn", exec);

    ChildProcess validate(Launch{"/usr/bin/desktop-file-validate", {entry.string()}, {}});
    // Reads to the end of the output before waiting, so the validator cannot block on a full pipe.
    // The report must be empty as well, so a mere warning fails the test.
    std::string report;
    while (auto line = validate.read_line()) report += *line + "\n";
    EXPECT_EQ(validate.wait().status, 0) << report;
    EXPECT_EQ(report, "");

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr);
    // Loading the entry undoes the string escaping but not the quoting. The backslash before
    // "back" is doubled by the quoting and doubled again in the file, and comes back here as two.
    EXPECT_EQ(std::string(g_app_info_get_commandline(G_APP_INFO(info))), exec);
    GPid pid = 0;
    GError* error = nullptr;
    // The flag leaves the child for the waitpid below, and the callback hands over its pid.
    // Without the flag GLib could collect the child first.
    const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
        info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
        [](GDesktopAppInfo*, GPid child, gpointer data) { *static_cast<GPid*>(data) = child; }, &pid, &error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << (error ? error->message : "");
    ASSERT_GT(pid, 0);
    int status = 0;
    // Waiting for the script to end makes sure that its output file is complete before it is read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(ky::testing::read_file(arguments), program.string() + "\n--background\n");
}

}  // namespace
}  // namespace ky::desktop
