// The classic window's secondary actions: the destination chooser, opening the destination, the
// receipt and the log, the details of a "Needs attention" row and the two help texts, with real Tk
// on a private display, the boxes and openers recorded, and once each the real box, chooser and
// GIO launch.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "platform/shell_open.h"
#include "platform/tk/command.h"
#include "tests/classic/recorded_dialogs.h"
#include "tests/classic/window_fixture.h"
#include "tests/support/temp_dir.h"

namespace ky::classic {
namespace {

using ky::testing::pump_until;
using ky::testing::pump_until_viewable;
using testing::Box;
using testing::RecordedDialogs;
using testing::WindowFixture;

// The one box for a place that is missing. The row test compares whole boxes with it, and the GIO
// test uses its message as the text that must not appear when the folder exists but the desktop
// refuses it.
const Box not_there_yet{"error", "Couldn’t open this location",
                        "This location does not exist yet. Complete a transfer first."};

// Splits at blank lines, so "a\n\nb" gives "a" and "b". The text after the last gap is added even
// when it is empty, so the result has at least one element and an empty text gives one empty
// paragraph.
std::vector<std::string> paragraphs(const std::string& text) {
    std::vector<std::string> found;
    std::size_t from = 0;
    // The step skips both newlines of the gap. Of three newlines in a row, the third therefore
    // begins the next paragraph.
    for (std::size_t gap; (gap = text.find("\n\n", from)) != std::string::npos; from = gap + 2)
        found.push_back(text.substr(from, gap - from));
    found.push_back(text.substr(from));
    return found;
}

// Adds a recorder for boxes and openers, and a folder for the places to open, to the window
// fixture. Both are fixture members, so they outlive a window that is a local of a test body and
// reports to them.
class ClassicActions : public WindowFixture {
  protected:
    // Lets the recorder replace entries in the base fixture's services. The result is returned by
    // value, so a test can put a single real service back before building its window, as the GIO
    // and chooser tests do.
    ClassicServices recorded() {
        ClassicServices made = services();
        dialogs.install(made);
        return made;
    }

    // Works in both directions: it keeps the boxes, paths, addresses and chooser titles the window
    // produced, and its log_path, chooser_answers and on_open_path steer what the window gets
    // back. Tests change these after the window is built.
    RecordedDialogs dialogs;
    ky::testing::TempDir places;
};

// One window goes through all the rows, so each row first sets the variable, path or log location
// it depends on and then calls the operation that reads it.
TEST_F(ClassicActions, OpeningAPlaceThatIsNotThereShowsTheNotYetBox) {
    struct Row {
        const char* name;
        // Some rows capture the missing path or the recorder and others capture nothing;
        // std::function holds both kinds.
        std::function<void(AppWindow&)> open;
    };
    // Nothing creates this folder, so it serves both as a missing destination and as the missing
    // parent of a receipt and a log.
    const std::filesystem::path missing = places / "not-made-yet";
    const Row rows[] = {
        {"destination of spaces",
         [](AppWindow& w) {
             // Plain spaces, a tab and a no-break space: a destination made only of blanks must be
             // answered like a folder that does not exist.
             w.dest_var->set(" \t \u00a0 ");
             w._open_destination();
         }},
        {"destination not made yet",
         [&](AppWindow& w) {
             w.dest_var->set(missing.string());
             w._open_destination();
         }},
        {"no receipt yet",
         [](AppWindow& w) {
             // No receipt path at all, unlike the next row, where a path is set but leads to no
             // file.
             w._manifest_path.reset();
             w._open_manifest();
         }},
        {"receipt gone",
         [&](AppWindow& w) {
             w._manifest_path = missing / "transfer.csv";
             w._open_manifest();
         }},
        {"log file gone",
         [&](AppWindow& w) {
             // A log path that names a missing file gets the common box. Having no log path, or an
             // empty one, is a different case with its own box, tested further down.
             dialogs.log_path = missing / "Kestrelyn.log";
             w._open_log();
         }},
    };
    AppWindow window(recorded());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row expects exactly one box, so the box of the row before must go first.
        dialogs.boxes.clear();
        row.open(window);
        EXPECT_EQ(dialogs.boxes, std::vector<Box>{not_there_yet});
        // The window has to notice the missing place itself, before anything is handed to the
        // opener.
        EXPECT_TRUE(dialogs.opened_paths.empty());
        EXPECT_EQ(window._state, "idle");
    }
    window.destroy();
}

TEST_F(ClassicActions, ExistingPlacesOpenAndARefusalShowsTheDesktopsReason) {
    const std::filesystem::path folder = places / "Pictures";
    std::filesystem::create_directories(folder);
    const std::filesystem::path receipt = folder / "transfer_20260615_090507_0a1b2c3d.csv";
    const std::filesystem::path log = places / "Kestrelyn.log";
    // The unnamed streams are closed at the end of their statements, so both files exist with
    // their content before the window looks for them.
    std::ofstream(receipt) << "header\n";
    std::ofstream(log) << "line\n";
    AppWindow window(recorded());
    // Blanks around the folder, among them a no-break space and a newline, must be trimmed before
    // opening: the path recorded below is the bare folder.
    window.dest_var->set("\u00a0 " + folder.string() + " \n");
    window._manifest_path = receipt;
    dialogs.log_path = log;

    window._open_destination();
    window._open_manifest();
    window._open_log();
    // Comparing the whole list checks the order of the three calls and that none of them opened
    // its place twice.
    EXPECT_EQ(dialogs.opened_paths, (std::vector<std::filesystem::path>{folder, receipt, log}));
    EXPECT_TRUE(dialogs.boxes.empty());

    // From here on the opener throws, as it does when the desktop refuses. The window must catch
    // LaunchRefused inside its operation and show the reason, because an exception that left
    // _open_manifest would end the test.
    dialogs.on_open_path = [](const std::filesystem::path& path) {
        throw platform::LaunchRefused(platform::file_uri(path), "No application is registered for this file");
    };
    window._open_manifest();
    EXPECT_EQ(dialogs.boxes, (std::vector<Box>{{"error", "Couldn’t open this location",
                                                "No application is registered for this file"}}));
    window.destroy();
}

// GIO itself, with no application registered for anything: the folder's name reaches no shell.
TEST_F(ClassicActions, RealDesktopLaunchWithoutApplicationsRefusesAndRunsNothing) {
    // GIO looks up applications and their file associations in the XDG data and configuration
    // folders. Pointing all four variables at empty folders hides whatever this machine has
    // installed; they are set before the window exists.
    ky::testing::TempDir empty_data, empty_config;
    ky::testing::ScopedEnv data_home{"XDG_DATA_HOME", empty_data.path().c_str()};
    ky::testing::ScopedEnv data_dirs{"XDG_DATA_DIRS", empty_data.path().c_str()};
    ky::testing::ScopedEnv config_home{"XDG_CONFIG_HOME", empty_config.path().c_str()};
    ky::testing::ScopedEnv config_dirs{"XDG_CONFIG_DIRS", empty_config.path().c_str()};
    // A shell given this name unquoted would run the command in the parentheses and create a file
    // called pwned. The checks at the end look for that file in the test's folder and in the
    // working directory.
    const std::filesystem::path folder = places / "$(touch pwned);x";
    std::filesystem::create_directories(folder);

    ClassicServices made = recorded();
    // Only the opener is the real one. The boxes stay recorded, so the refusal can be read without
    // anyone having to answer a box.
    made.open_path = production_services().open_path;
    AppWindow window(std::move(made));
    window.dest_var->set(folder.string());
    window._open_destination();

    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].title, "Couldn’t open this location");
    // The folder exists, so the reason must come from the launch and not from the window's own
    // check for missing places. Its exact wording is left open; it only has to be there.
    EXPECT_NE(dialogs.boxes[0].message, not_there_yet.message);
    EXPECT_FALSE(dialogs.boxes[0].message.empty());
    EXPECT_FALSE(std::filesystem::exists(places / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
    window.destroy();
}

TEST_F(ClassicActions, DiagnosticLogWithoutAFileSaysWhereToLook) {
    // The second value is an optional that holds an empty path. Testing only whether the optional
    // has a value would take it for a log file, yet it must lead to the same box as no path.
    for (const std::optional<std::filesystem::path>& log_path :
         {std::optional<std::filesystem::path>(), std::optional<std::filesystem::path>("")}) {
        AppWindow window(recorded());
        dialogs.boxes.clear();
        dialogs.log_path = log_path;
        window._open_log();
        EXPECT_EQ(dialogs.boxes,
                  (std::vector<Box>{{"info", "Diagnostic log",
                                     "A log file is not available. You can review this session in "
                                     "the Activity tab."}}));
        window.destroy();
    }
}

TEST_F(ClassicActions, ChooserSetsTheDestinationOnlyWhenAFolderIsChosenAndTheWindowIsFree) {
    AppWindow window(recorded());
    const std::string initial = window.dest_var->text();
    // Three answers for three calls, in order: a folder, a cancelled chooser and an empty choice.
    // Only the first may change the destination.
    dialogs.chooser_answers = {"/data/first choice", std::nullopt, ""};
    window._on_browse();
    EXPECT_EQ(window.dest_var->text(), "/data/first choice");
    window._on_browse();  // cancelled
    window._on_browse();  // nothing chosen
    EXPECT_EQ(window.dest_var->text(), "/data/first choice");
    // Three titles show that the cancelled and the empty call did open the chooser, and did not
    // leave the text unchanged merely by being refused.
    EXPECT_EQ(dialogs.chooser_titles, std::vector<std::string>(3, "Choose where your memories will live"));
    // Without this, a window that happened to start with the same text would pass the checks
    // above.
    EXPECT_NE(initial, "/data/first choice");

    // Busy and closing are tried one at a time: the state goes back to idle before _closing is
    // set, so each has to refuse by itself.
    window._state = "copying";
    window._on_browse();
    window._state = "idle";
    window._closing = true;
    window._on_browse();
    EXPECT_EQ(dialogs.chooser_titles.size(), 3u) << "refused silently while busy or closing";
    window._closing = false;
    window.destroy();
}

// Tk's own chooser over the window: its title, and Escape cancels it.
TEST_F(ClassicActions, RealChooserOpensOverTheWindowAndCancelKeepsTheDestination) {
    ClassicServices made = recorded();
    made.choose_folder = production_services().choose_folder;
    AppWindow window(std::move(made));
    window.interp().call({"wm", "deiconify", "."});
    ASSERT_TRUE(pump_until_viewable(window.interp(), "."));
    const std::string before = window.dest_var->text();
    std::string title, owner;
    // _on_browse does not return while the chooser is open, so the answer is set up beforehand and
    // runs from the chooser's event loop. It polls every 20 ms, scheduling itself again until the
    // chooser can be seen; the std::function lets the lambda name itself.
    std::function<void()> answer = [&] {
        tk::after(window.interp(), 20, [&] {
            // The fixed name Tk's script-built folder chooser has when its parent is the main
            // window.
            const std::string chooser = ".__tk_choosedir";
            // Existence has to be asked first: Tk raises an error when asked whether a missing
            // window is viewable, and the || skips that question.
            if (!window.interp().call({"winfo", "exists", chooser}).to_bool() ||
                !window.interp().call({"winfo", "viewable", chooser}).to_bool())
                return answer();
            // Title and owner are read before Escape is sent, since the chooser is gone
            // afterwards.
            title = window.interp().call({"wm", "title", chooser}).text();
            owner = window.interp().call({"wm", "transient", chooser}).text();
            ky::testing::key(window.interp(), chooser, "<Escape>");
        });
    };
    answer();
    window._on_browse();
    EXPECT_EQ(title, "Choose where your memories will live");
    EXPECT_EQ(owner, ".");
    EXPECT_EQ(window.dest_var->text(), before);
    window.destroy();
}

TEST_F(ClassicActions, IssueDetailsShowTheSelectedRowsPair) {
    AppWindow window(recorded());
    // Details are asked for in three situations: an empty list, rows with none selected, and a
    // selected row. The first two must do nothing, without a box.
    window._show_issue_details();
    EXPECT_TRUE(dialogs.boxes.empty()) << "an empty list";

    window._add_issue_row("Device scan", "The device did not answer.");
    // Brackets, an unmatched brace and a dollar sign all mean something to Tcl, so a name or
    // message evaluated as script would fail or arrive changed. The report is posted, not called
    // directly, so its row appears only once the window handles its events; hence the wait for two
    // rows.
    window._post(
        window_events::Failed{"/DCIM/100APPLE/IMG_[exec rm x].JPG", "Read failed: {unbalanced $HOME"});
    ASSERT_TRUE(pump_until(window.interp(), [&] {
        return window.interp().call({window.issues_tv, "children", ""}).elements().size() == 2;
    }));
    window._show_issue_details();
    EXPECT_TRUE(dialogs.boxes.empty()) << "no row selected";

    const std::vector<tk::Obj> rows = window.interp().call({window.issues_tv, "children", ""}).elements();
    // The second row is the failed file. The window must be shown and the tab selected before the
    // key press can reach the list, which checks the Return binding as well as the details.
    window.interp().call({window.issues_tv, "selection", "set", rows[1]});
    window.interp().call({"wm", "deiconify", "."});
    window.interp().call({window.tabs, "select", window.issues_tab});
    ASSERT_TRUE(pump_until_viewable(window.interp(), window.issues_tv));
    ky::testing::key(window.interp(), window.issues_tv, "<Return>");
    // The title is only the last part of the device path, without /DCIM/100APPLE/, while the
    // message is passed on whole.
    EXPECT_EQ(dialogs.boxes,
              (std::vector<Box>{{"info", "IMG_[exec rm x].JPG", "Read failed: {unbalanced $HOME"}}));

    // A row another part of the window put straight into the list shows its values.
    const std::string direct = window.interp()
                                   .call({window.issues_tv, "insert", "", "end", "-values",
                                          tk::Obj::list({"Transfer / recovery", "Disk full"})})
                                   .text();
    // Setting the selection replaces the earlier one, so the details must now come from the new
    // row.
    window.interp().call({window.issues_tv, "selection", "set", direct});
    window._show_issue_details();
    EXPECT_EQ(dialogs.boxes.back(), (Box{"info", "Transfer / recovery", "Disk full"}));
    window.destroy();
}

// A run refused for space fails every queued file of a large library, so the list gets tens of
// thousands of rows: each added row, directly or through the window's failure reports, costs one
// insert into the list, with no question to the list whose answer grows with its rows. Tcl's
// execution trace on the list's widget command sees every call the window makes to it.
TEST_F(ClassicActions, AddingAnIssueRowCostsOneInsertHoweverManyRowsAreListed) {
    AppWindow window(recorded());
    tk::Interpreter& interp = window.interp();
    std::vector<std::string> calls;  // the subcommand of each call on the list
    // Tcl passes a trace the whole traced command as one list in the first argument. For a call
    // such as ".list insert {} end", element 1 is "insert". The command object lives past
    // window.destroy(), so its name stays valid while the trace can fire.
    const tk::Command trace = tk::Command::create(interp, [&](std::span<const tk::Obj> args) {
        calls.push_back(args[0].elements().at(1).text());
        return tk::Flow::proceed;
    });
    interp.call({"trace", "add", "execution", window.issues_tv, "enter", trace.name()});

    // The same ten additions are measured on an empty list and on one with 3,000 rows. Both rounds
    // expect the same calls, so a cost that grew with the list would show in the second.
    for (const int listed : {0, 3'000}) {
        for (int i = 0; i < listed; ++i) window._add_issue_row("IMG_0001.JPG", "Not enough free space.");
        // Forgets the calls made while filling the list, and in the second round also those of the
        // clearing before it.
        calls.clear();
        for (int i = 0; i < 5; ++i) window._add_issue_row("Device scan", "The device did not answer.");
        for (int i = 0; i < 5; ++i)
            window._post(window_events::Failed{"/DCIM/100APPLE/IMG_" + std::to_string(i) + ".JPG", "gone"});
        // Posted reports become rows only when the window takes them from its queue, so counting
        // has to wait until the queue is empty.
        ASSERT_TRUE(pump_until(interp, [&] { return window._events->queued() == 0; }));
        // Five direct rows and five reports give ten inserts. Any other subcommand, such as a
        // query for the children, would also be in the list and fail the comparison.
        EXPECT_EQ(calls, std::vector<std::string>(10, "insert")) << listed << " rows listed before";
        EXPECT_EQ(window._issue_rows.size(), static_cast<std::size_t>(listed + 10));
        // Only the five reported files count as failed. Rows added directly, even the 3,000 that
        // carry a file name, do not.
        EXPECT_EQ(window._failed_rows.size(), 5u);
        // A new run or scan starts from an empty list, and forgets the rows it had.
        window._clear_issue_rows();
        EXPECT_TRUE(issue_rows(window).empty());
        EXPECT_TRUE(window._issue_rows.empty());
        EXPECT_TRUE(window._failed_rows.empty());
    }
    window.destroy();
}

// The connection help in Tk's real box, read through the Tk layer's test helper.
TEST_F(ClassicActions, ConnectionHelpShowsSixParagraphsInARealBox) {
    // Uses the base services, not the recorder, so that the help opens a real box.
    AppWindow window(services());
    window.interp().call({"wm", "deiconify", "."});
    ASSERT_TRUE(pump_until_viewable(window.interp(), "."));
    ky::testing::MessageBoxSeen seen;
    // The answer is arranged first because the box holds up _show_help until someone closes it;
    // what it showed is left in seen.
    ky::testing::answer_message_box(window.interp(), ".", "ok", seen);
    window._show_help();
    EXPECT_EQ(seen.title, "Connect your iPhone or iPad");
    EXPECT_EQ(seen.owner, ".");
    EXPECT_EQ(
        paragraphs(seen.message),
        (std::vector<std::string>{
            "1. Connect your device directly to this PC with a data-capable USB cable.",
            "2. Unlock your device and tap Trust if prompted.",
            "3. Make sure usbmuxd is installed and can see your device.",
            "4. Keep your device unlocked and select Scan my device.",
            "Only photos and videos stored on the device are available. Download iCloud-only originals onto "
            "the device first.",
            "If a transfer stops, reconnect and use the same destination and options to resume. See Activity "
            "or the diagnostic log for details.",
        }));
    window.destroy();
}

TEST_F(ClassicActions, LibraryHelpIsAModalDialogThatLinksToTheGuideAndClosesWithEscapeOrGotIt) {
    AppWindow window(recorded());
    tk::Interpreter& interp = window.interp();
    interp.call({"wm", "deiconify", "."});
    ASSERT_TRUE(pump_until_viewable(interp, "."));
    // Opens the dialog and finds it by its class among the main window's children, as its name is
    // not known here. Unlike the message box, this dialog lets its opening call return while it is
    // still up.
    auto open_dialog = [&] {
        window._show_library_help();
        std::string dialog;
        for (const tk::Obj& child : interp.call({"winfo", "children", "."}).elements())
            if (interp.call({"winfo", "class", child}).text() == "Toplevel") dialog = child.text();
        EXPECT_TRUE(pump_until_viewable(interp, dialog));
        return dialog;
    };
    // The widgets inside the dialog, depth first.
    auto inside = [&](const std::string& widget) {
        std::vector<std::string> found;
        // Adds each widget before its own children; the std::function is what lets the lambda call
        // itself.
        std::function<void(const std::string&)> walk = [&](const std::string& parent) {
            for (const tk::Obj& child : interp.call({"winfo", "children", parent}).elements()) {
                found.push_back(child.text());
                walk(child.text());
            }
        };
        walk(widget);
        return found;
    };
    // Returns the first widget with exactly this text, or an empty string. Themed frames are
    // passed over because they have no -text option and asking would raise an error; the other
    // widgets in the dialog are expected to have one.
    auto with_text = [&](const std::string& dialog, const std::string& text) {
        for (const std::string& widget : inside(dialog))
            if (interp.call({"winfo", "class", widget}).text() != "TFrame" &&
                interp.call({widget, "cget", "-text"}).text() == text)
                return widget;
        return std::string();
    };

    const std::string dialog = open_dialog();
    EXPECT_EQ(interp.call({"wm", "title", dialog}).text(), "Why the file count can differ");
    EXPECT_EQ(interp.call({"wm", "resizable", dialog}).text(), "0 0");
    EXPECT_EQ(interp.call({"wm", "transient", dialog}).text(), ".");
    EXPECT_EQ(interp.call({dialog, "cget", "-background"}).text(), "#142237");
    // The grab is what makes the dialog modal: while it holds, the rest of the window gets no
    // pointer input.
    EXPECT_EQ(interp.call({"grab", "current"}).text(), dialog);
    EXPECT_NE(with_text(dialog, "Where are the rest of my memories?"), "");
    std::string explanation;
    // The explanation is recognised by its wrap length of 480, as its wording is what the test
    // goes on to check.
    for (const std::string& widget : inside(dialog))
        if (interp.call({"winfo", "class", widget}).text() == "TLabel" &&
            interp.call({widget, "cget", "-wraplength"}).text() == "480")
            explanation = interp.call({widget, "cget", "-text"}).text();
    const std::vector<std::string> said = paragraphs(explanation);
    // Stops here if the count is wrong, because the next check reads the fourth paragraph by
    // index.
    ASSERT_EQ(said.size(), 4u);
    EXPECT_EQ(said[3],
              "If the library will not fit on your phone, use iCloud.com in your browser to download those "
              "originals "
              "directly to your PC. Also check the filters in Library.");
    if (const auto shot = ky::testing::screenshot(interp, "classic-library-help")) SUCCEED() << *shot;

    const std::string guide = with_text(dialog, "Apple’s import guide ↗");
    ASSERT_NE(guide, "");
    // Pressed twice to show that the link keeps working and opens the same address again while the
    // dialog stays up.
    interp.call({guide, "invoke"});
    interp.call({guide, "invoke"});
    ASSERT_EQ(dialogs.opened_addresses.size(), 2u);
    EXPECT_EQ(dialogs.opened_addresses[0], dialogs.opened_addresses[1]);
    EXPECT_TRUE(dialogs.opened_addresses[0].starts_with("https://support.apple.com/"));
    EXPECT_TRUE(interp.call({"winfo", "exists", dialog}).to_bool()) << "the guide leaves the dialog open";

    // The key goes to a button inside the dialog, so Escape must work wherever the focus is within
    // it, not just on the dialog itself.
    ky::testing::key(interp, guide, "<Escape>");
    EXPECT_FALSE(interp.call({"winfo", "exists", dialog}).to_bool());
    // A grab left behind would keep the main window from answering the pointer.
    EXPECT_EQ(interp.call({"grab", "current"}).text(), "");

    // Opening the dialog a second time shows that closing it by Escape left nothing in the way,
    // and gives the button a dialog to close.
    const std::string again = open_dialog();
    interp.call({with_text(again, "Got it"), "invoke"});
    EXPECT_FALSE(interp.call({"winfo", "exists", again}).to_bool());
    window.destroy();
}

}  // namespace
}  // namespace ky::classic
