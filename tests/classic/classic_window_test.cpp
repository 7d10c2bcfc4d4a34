// The classic window as built: its texts, sizes and initial choices, its artwork, and how it
// answers the wheel, the filter lists, its shortcuts and being shown, with real Tk on a private
// display and the window's outside services replaced where a test needs to see or steer them.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "classic/app_window.h"
#include "core/resource_folder.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_harness.h"
#include "tests/support/virtual_display.h"

namespace ky::classic {
namespace {

using ky::testing::pump_until;
using ky::testing::pump_until_viewable;
using tk::Obj;

// Counts the operations these tests reach through bindings.
class CountingWindow : public AppWindow {
public:
    using AppWindow::AppWindow;
    // Takes the place of the real scan, so a shortcut can be tested without a device and without
    // starting any work.
    void _on_scan() override { ++scans; }
    // Filtering itself is left out too. The test reads the count before each choice and expects it
    // to be one higher afterwards.
    void _apply_library_filters() override { ++filter_runs; }
    int scans = 0;
    int filter_runs = 0;
};

// Counts the errors that reach the window's error report.
class ErrorCountingWindow : public AppWindow {
public:
    using AppWindow::AppWindow;
    // Takes the exception without passing it on, so a test using this window must check the count
    // or the error goes unnoticed.
    void report_callback_exception(const std::exception_ptr&) override { ++errors; }
    int errors = 0;
};

// Noon on 15 June of the year, far from either end of it. The hour also fixes the log's time
// stamps, which is why the welcome line is expected to begin with 12:00:00.
std::chrono::local_seconds in_year(int year) {
    return std::chrono::local_days(std::chrono::year(year) / 6 / 15) + std::chrono::hours(12);
}

// Gives each test its own display and its own copy of the artwork, which a test may delete or
// overwrite without touching the real files. The members are built before the constructor body and
// the test body, so DISPLAY already points at the private server when the first interpreter
// starts.
class ClassicWindow : public ::testing::Test {
protected:
    ClassicWindow() {
        std::filesystem::create_directories(resources / "ui_assets");
        for (const char* name : {"tallowind-mark.png", "kestrelyn.png"})
            std::filesystem::copy_file(resource_folder() / "ui_assets" / name, resources / "ui_assets" / name);
    }

    // Starts from the production services and replaces those whose answers depend on the machine:
    // clock, folders and device watch. Some of the lambdas hold this, so a window built from the
    // result must not outlive the fixture; the tests keep their windows local.
    ClassicServices services(int year = 2026) {
        ClassicServices made = production_services();
        // The year is captured by value because the window calls the clock after this function has
        // returned.
        made.local_now = [year] { return in_year(year); };
        made.resource_folder = [this] { return resources.path(); };
        made.home_folder = [] { return std::filesystem::path("/home/tester"); };
        // The layout as built, without the phones this machine may see.
        made.make_device_watch = nullptr;
        // Keeps the real styling in a copy and wraps it: the window's name is recorded first, then
        // the real function runs. The wrapper holds its own copy because the local services object
        // is gone by the time it is called.
        auto style = made.theme.style_title_bar;
        made.theme.style_title_bar = [this, style](tk::Interpreter& interp, std::string_view window) {
            styled.push_back(std::string(window));
            style(interp, window);
        };
        return made;
    }

    // A PNG of the given size written by Tk itself, in an interpreter of its own: its left half
    // opaque blue, its right half transparent.
    void write_png(const std::filesystem::path& path, int width, int height) {
        // The interpreter is a local, so the one that painted the picture is gone on return and is
        // not among those the artwork test later counts on the display.
        tk::Interpreter painter = tk::Interpreter::create_with_tk();
        const std::string image =
            painter.call({"image", "create", "photo", "-width", width, "-height", height}).text();
        // Tk's -to rectangle leaves out its right and bottom edges, so a width of 300 paints
        // columns 0 to 149. Pixels of a new photo that nobody paints stay transparent, which makes
        // the right half.
        painter.call({image, "put", "#3698ff", "-to", 0, 0, width / 2, height});
        painter.call({image, "write", path.string(), "-format", "png"});
    }

    static std::string text_of(AppWindow& window, const std::string& widget) {
        return window.interp().call({widget, "cget", "-text"}).text();
    }

    // Every -text of the widget tree under `widget`, depth first.
    static void collect_texts(AppWindow& window, const std::string& widget, std::multiset<std::string>& texts) {
        tk::Interpreter& interp = window.interp();
        // A widget without a -text option makes cget fail, and that failure is how it is
        // recognised. The catch ends before the loop, so the children of such a widget are still
        // visited. The multiset keeps repeated texts, letting a test count them.
        try {
            texts.insert(interp.call({widget, "cget", "-text"}).text());
        } catch (const tk::TclError&) {  // frames, canvases and trees have no text
        }
        for (const Obj& child : interp.call({"winfo", "children", widget}).elements())
            collect_texts(window, child.text(), texts);
    }

    // Asks Tk for one whole number, such as a position or a size in pixels, which fits an int.
    static int number(AppWindow& window, std::initializer_list<Obj> words) {
        return static_cast<int>(window.interp().call(words).to_int());
    }

    // Room for the starting size of 1160x860 and for the 1390x990 that the layout test asks for.
    ky::testing::VirtualDisplay server{"1400x1000x24"};
    // Must come after the server, whose name it takes. Members are destroyed in reverse order, so
    // the variable is also dealt with before the server goes.
    ky::testing::ScopedEnv display{"DISPLAY", server.name().c_str()};
    ky::testing::TempDir resources;
    // Window names in the order their title bars were styled, with repeats, so a test can tell how
    // often it happened.
    std::vector<std::string> styled;
};

TEST_F(ClassicWindow, LayoutShowsItsTextsSizesAndInitialChoices) {
    AppWindow window(services());
    tk::Interpreter& interp = window.interp();
    // Sizes and mapping are only meaningful once the window is on the display.
    ASSERT_TRUE(pump_until_viewable(interp, "."));

    std::multiset<std::string> texts;
    collect_texts(window, ".", texts);
    const std::vector<std::string> expected{
        "Kestrelyn", "Your photos. Safely on your PC.", "YOUR TRANSFER", "  Connect", "Unlock and trust this PC",
        "  Discover", "Scan your photo library", "  Save", "Bring everything home", "ON YOUR DEVICE",
        "Made for peace of mind", "USB transfer to your PC.\nOriginals stay on your phone.", "Connection help",
        "Open diagnostic log", "by Tallowind", "LIBRARY OVERVIEW", "●  Ready to connect", "PHOTOS", "VIDEOS",
        "LIBRARY SIZE", "Save your memories to", "Open folder ↗", "Choose folder…",
        "A fresh start for your camera roll.", "Scan my device", "Start transfer", "Pause", "Stop",
        "Local copies  ·  Verified recovery  ·  Originals preserved", "Open transfer report ↗",
        "Your photos and videos will appear here after a scan.", "Missing files?", "Include", "Year", "Month",
        "Select all matching", "Clear selection", "LATEST SAVED", "▧", "Your latest saved photo",
        "Double-click a photo to preview. Dates use filenames or file modification dates; capture dates may differ.",
        "Connections", "Save all files in one folder", "Convert HEIC / HEIF photos to JPG",
        "Save a CSV transfer report", "Keep only JPG on this PC after successful conversion",
        "Off by default. Removes only the HEIC copy saved by this transfer after the JPG is verified.\n"
        "Phone originals stay untouched. JPG is lossy and may lose some metadata or HDR detail.",
        "No issues to report.", "Retry failed files", "Apple connection help ↗",
        "Double-click an issue, or select it and press Enter, for full details."};
    // Each text must appear exactly once, so one that is missing and one that is shown twice both
    // fail, with the text in the message.
    for (const std::string& text : expected) EXPECT_EQ(texts.count(text), 1u) << text;
    // The dash appears several times and so cannot be in the list of texts expected once.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "—"), 3);

    // "#0" is Tk's own name for a tree's first column, the one that holds the hierarchy.
    const std::vector<std::pair<std::string, std::string>> headings{
        {"#0", "MONTH / FILE"}, {"date", "DATE ↓"}, {"folder", "FOLDER"}, {"size", "SIZE"}};
    for (const auto& [column, heading] : headings)
        EXPECT_EQ(interp.call({window.files_tv, "heading", column, "-text"}).text(), heading) << column;
    EXPECT_EQ(interp.call({window.issues_tv, "heading", "name", "-text"}).text(), "FILE / STEP");
    EXPECT_EQ(interp.call({window.issues_tv, "heading", "error", "-text"}).text(), "WHAT HAPPENED");
    // Showing only the headings hides the tree column, so the issues appear as a flat table,
    // unlike the files.
    EXPECT_EQ(interp.call({window.issues_tv, "cget", "-show"}).text(), "headings");
    std::vector<std::string> tab_names;
    for (const Obj& tab : interp.call({window.tabs, "tabs"}).elements())
        tab_names.push_back(interp.call({window.tabs, "tab", tab, "-text"}).text());
    EXPECT_EQ(tab_names, (std::vector<std::string>{"Library", "Options", "Activity", "Needs attention"}));
    EXPECT_EQ(interp.call({window.tabs, "select"}).text(), window.files_tab);

    EXPECT_EQ(text_of(window, window.scan_btn), "Scan my device");
    EXPECT_EQ(text_of(window, window.browse_btn), "Choose folder…");
    EXPECT_EQ(text_of(window, window.step_labels[0]), "  Connect");
    EXPECT_EQ(interp.call({"wm", "title", "."}).text(), "Kestrelyn");
    // Tk answers with size and position, as in 1160x860+10+20. The first eight characters are the
    // size; where the window lands is left open.
    EXPECT_EQ(interp.call({"wm", "geometry", "."}).text().substr(0, 8), "1160x860");
    EXPECT_EQ(interp.call({"wm", "minsize", "."}).text(), "1000 780");
    // Built on the home folder set by the fixture, not on that of whoever runs the test.
    EXPECT_EQ(window.dest_var->text(), "/home/tester/Pictures/Kestrelyn");
    EXPECT_EQ(window.storage_var->text(), "Storage available after scan");
    EXPECT_EQ(window.detail_var->text(), "Connect your device with a USB cable, then scan to get started.");

    // The sidebar keeps its width when the window grows or shrinks.
    const std::string sidebar = interp.call({"winfo", "parent", window.storage_box}).text();
    // One size above and one below the starting 1160x860; the smaller is the minimum size checked
    // above.
    for (const char* size : {"1390x990", "1000x780"}) {
        interp.call({"wm", "geometry", ".", size});
        // A new size is not in force as soon as it is requested. The test waits until Tk reports
        // it, then lets the widgets inside be laid out before measuring them.
        ASSERT_TRUE(pump_until(interp, [&] { return interp.call({"wm", "geometry", "."}).text().starts_with(size); }));
        interp.call({"update"});
        EXPECT_EQ(number(window, {"winfo", "width", sidebar}), 214) << size;
        // The footer keeps its strip under the notebook when the window is short.
        EXPECT_TRUE(interp.call({"winfo", "ismapped", window.report_btn}).to_bool()) << size;
    }

    EXPECT_FALSE(interp.call({"winfo", "ismapped", window.connection_help}).to_bool());
    // An empty manager means that the help exists but has not been placed by any geometry manager,
    // which is more than being hidden behind another tab.
    EXPECT_EQ(interp.call({"winfo", "manager", window.connection_help}).text(), "");
    // A disabled text widget takes neither typing nor inserts but can still be read, as the check
    // of the welcome line does below.
    EXPECT_EQ(interp.call({window.log, "cget", "-state"}).text(), "disabled");

    EXPECT_EQ(window.workers_var->text(), "3");
    EXPECT_TRUE(window.flatten_var->to_bool());
    EXPECT_FALSE(window.heic_var->to_bool());
    EXPECT_TRUE(window.manifest_var->to_bool());
    EXPECT_FALSE(window.delete_heic_var->to_bool());
    EXPECT_EQ(window.type_var->text(), "All media");
    EXPECT_EQ(window.month_var->text(), "All months");
    EXPECT_EQ(window._theme_images.size(), 25u);

    // The controls the busy window disables, in their order: the destination, then the filters
    // and options; the keep-only-JPG check is handled on its own.
    std::vector<std::string> states;
    std::vector<std::string> classes;
    // Each entry pairs a widget with a state. The four comboboxes carry "readonly", because in the
    // normal state a combobox would also accept typed text.
    for (const auto& [widget, state] : window._inputs) {
        states.push_back(state);
        classes.push_back(interp.call({"winfo", "class", widget}).text());
    }
    EXPECT_EQ(classes, (std::vector<std::string>{"TEntry", "TButton", "TCombobox", "TCombobox", "TCombobox",
                                                 "TButton", "TButton", "TCombobox", "TCheckbutton", "TCheckbutton",
                                                 "TCheckbutton"}));
    EXPECT_EQ(states, (std::vector<std::string>{"normal", "normal", "readonly", "readonly", "readonly", "normal",
                                                "normal", "readonly", "normal", "normal", "normal"}));
    // Pins the year list to its place in the order: after the entry, the button and the first of
    // the three filter lists.
    EXPECT_EQ(window._inputs[3].first, window.year_combo);

    // Idle, with the welcome line shown by the pump's first ticks.
    EXPECT_EQ(window._state, "idle");
    EXPECT_FALSE(window._busy());
    EXPECT_FALSE(window._closing);
    ASSERT_TRUE(pump_until(interp, [&] { return window._events->queued() == 0; }));
    // From 1.0 to the end of that line is the first line of the log. Its time comes from the
    // fixture's fixed clock.
    EXPECT_EQ(interp.call({window.log, "get", "1.0", "1.0 lineend"}).text(),
              "12:00:00  Welcome. Connect your iPhone or iPad, unlock it, and tap Trust when asked.");
    ky::testing::screenshot(interp, "classic-window");
    window.destroy();
}

TEST_F(ClassicWindow, MetricCardsKeepEqualWidthsWhateverTheirValues) {
    AppWindow window(services());
    tk::Interpreter& interp = window.interp();
    ASSERT_TRUE(pump_until_viewable(interp, "."));
    // Values of very different lengths: cards that took their width from their content would come
    // out unequal.
    const std::vector<std::string> values{"7", "1,234,567", "123.4 GB"};
    for (std::size_t i = 0; i < values.size(); ++i)
        interp.call({window.metric_values[i], "configure", "-text", values[i]});
    interp.call({"update"});
    std::vector<int> x;
    std::vector<int> width;
    for (const std::string& value : window.metric_values) {
        // The card is the parent of its value label. Its x is measured from the row that holds the
        // cards, so the positions can be compared with the row's own width.
        const std::string card = interp.call({"winfo", "parent", value}).text();
        x.push_back(number(window, {"winfo", "x", card}));
        width.push_back(number(window, {"winfo", "width", card}));
    }
    const std::string row = interp.call({"winfo", "parent", interp.call({"winfo", "parent", window.metric_values[0]})}).text();
    // One pixel of difference is allowed, since what is left of the row after the gaps need not
    // divide by three.
    EXPECT_LE(std::abs(width[0] - width[1]), 1);
    EXPECT_LE(std::abs(width[1] - width[2]), 1);
    // Together these checks fill the row exactly: the first card starts at 0, two gaps take 12
    // pixels each, and the last card ends at the right edge, so the three widths add up to the
    // row's width less 24.
    EXPECT_EQ(x[0], 0);
    EXPECT_EQ(x[1] - (x[0] + width[0]), 12);
    EXPECT_EQ(x[2] - (x[1] + width[1]), 12);
    EXPECT_EQ(x[2] + width[2], number(window, {"winfo", "width", row}));
    window.destroy();
}

TEST_F(ClassicWindow, YearListRunsFromTheClocksYearDownTo2000) {
    struct Case {
        int year;
        std::vector<std::string> first;
        std::size_t count;
    };
    // For 2026 the list holds "All years" and the 27 years from 2026 down to 2000, which makes 28
    // entries. With the clock in 1999 there is no year to offer, and only "All years" remains.
    for (const Case& c : std::vector<Case>{{2026, {"All years", "2026", "2025"}, 28}, {1999, {"All years"}, 1}}) {
        AppWindow window(services(c.year));
        std::vector<std::string> years;
        for (const Obj& year : window.interp().call({window.year_combo, "cget", "-values"}).elements())
            years.push_back(year.text());
        // Must stop the test on failure: the comparison below reads as many entries as c.first
        // has, and a shorter list would be read past its end.
        ASSERT_EQ(years.size(), c.count) << c.year;
        EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), years.begin())) << c.year;
        EXPECT_EQ(years.back(), c.count == 1 ? "All years" : "2000");
        EXPECT_EQ(window.year_var->text(), "All years");
        window.destroy();
    }
}

TEST_F(ClassicWindow, BrandArtworkIsReducedNeverEnlarged) {
    struct Case {
        int width, height, shown_width, shown_height;
    };
    // The longer side is brought down to 56 and the other follows in proportion: 300x150 becomes
    // 56x28 and 50x200 becomes 14x56. The 40x40 picture already fits and keeps its size.
    for (const Case& c : std::vector<Case>{{300, 150, 56, 28}, {40, 40, 40, 40}, {50, 200, 14, 56}}) {
        // The picture has to be in place before the window is built, because the constructor loads
        // it.
        write_png(resources / "ui_assets/tallowind-mark.png", c.width, c.height);
        AppWindow window(services());
        const std::string& image = window._brand_image->name();
        EXPECT_EQ(number(window, {"image", "width", image}), c.shown_width) << c.width << "x" << c.height;
        EXPECT_EQ(number(window, {"image", "height", image}), c.shown_height) << c.width << "x" << c.height;
        tk::Interpreter& interp = window.interp();
        // The top left pixel must still be opaque and the top right one transparent, so reducing
        // the picture keeps its see-through parts.
        EXPECT_FALSE(interp.call({image, "transparency", "get", 0, 0}).to_bool());
        EXPECT_TRUE(interp.call({image, "transparency", "get", c.shown_width - 1, 0}).to_bool());
        window.destroy();
    }
}

TEST_F(ClassicWindow, MissingOrBrokenBrandArtworkFailsTheWindowAndLeavesNone) {
    const std::filesystem::path mark = resources / "ui_assets/tallowind-mark.png";
    struct Case {
        const char* name;
        bool present;
    };
    for (const Case& c : std::vector<Case>{{"missing", false}, {"undecodable", true}}) {
        // Removing a file that is not there is no error, so this works in the second round too,
        // after the first has already deleted the copy.
        std::filesystem::remove(mark);
        if (c.present) std::ofstream(mark) << "not a picture";
        try {
            // Building the window must throw, so the next line is reached only on failure. No
            // window exists to be destroyed here; the constructor has to clean up after itself.
            AppWindow window(services());
            ADD_FAILURE() << c.name << ": the window was built";
        } catch (const std::exception& error) {
            // The message must name the full path, so that whoever reads it knows which picture to
            // look at.
            EXPECT_NE(std::string(error.what()).find(mark.string()), std::string::npos) << error.what();
        }
        // Only the interpreter asking is left on the display.
        tk::Interpreter probe = tk::Interpreter::create_with_tk();
        // Tk lists the applications registered on the display, the asking one included. An
        // interpreter left over from the failed window would make it two.
        EXPECT_EQ(probe.call({"winfo", "interps"}).elements().size(), 1u) << c.name;
    }
}

// Unlike the brand picture, the icon is optional: without it, or with one that cannot be read, the
// window must open all the same.
TEST_F(ClassicWindow, MissingOrUnreadableIconStillOpensTheWindow) {
    const std::filesystem::path icon = resources / "ui_assets/kestrelyn.png";
    for (const bool present : {false, true}) {
        std::filesystem::remove(icon);
        if (present) std::ofstream(icon) << "not a picture";
        // Counts errors because a bad icon could also come out through the window's error report
        // while the window still opens; that must not happen either.
        ErrorCountingWindow window(services());
        // A reference, so the check below sees the count after the events have been handled and
        // not the one from this moment.
        const int& errors = window.errors;
        EXPECT_TRUE(pump_until_viewable(window.interp(), ".")) << present;
        EXPECT_EQ(errors, 0) << present;
        window.destroy();
    }
}

TEST_F(ClassicWindow, WheelFiltersShortcutsAndMapsReachTheirOperations) {
    CountingWindow window(services());
    tk::Interpreter& interp = window.interp();
    ASSERT_TRUE(pump_until_viewable(interp, "."));
    // Showing the window for the first time styles its title bar once.
    EXPECT_EQ(styled, std::vector<std::string>{"."});

    // A tab page being mapped leaves the frame alone; the window shown again restyles it.
    interp.call({window.tabs, "select", window.options_tab});
    ASSERT_TRUE(pump_until_viewable(interp, window.options_tab));
    interp.call({"update"});
    // In Tk a binding on a window also receives the events of the widgets inside it, so the page's
    // map event can reach the same handler. The count must stay at one.
    EXPECT_EQ(styled.size(), 1u);
    interp.call({"wm", "withdraw", "."});
    // Waits until the window has really left the display; otherwise showing it again might bring
    // no new map event.
    ASSERT_TRUE(pump_until(interp, [&] { return !interp.call({"winfo", "ismapped", "."}).to_bool(); }));
    interp.call({"wm", "deiconify", "."});
    ASSERT_TRUE(pump_until_viewable(interp, "."));
    interp.call({"update"});
    EXPECT_EQ(styled, (std::vector<std::string>{".", "."}));

    // The options canvas, with a tall scroll region, scrolled from its middle.
    std::string canvas;
    for (const Obj& child : interp.call({"winfo", "children", window.options_tab}).elements())
        if (interp.call({"winfo", "class", child}).text() == "Canvas") canvas = child.text();
    ASSERT_FALSE(canvas.empty());
    // With a region 10,000 pixels high and steps of 20, one unit moves the view by 0.002 of the
    // whole. Starting halfway down leaves room in both directions.
    interp.call({canvas, "configure", "-scrollregion", Obj::list({0, 0, 100, 10000}), "-yscrollincrement", 20});
    interp.call({canvas, "yview", "moveto", 0.5});
    // Tk gives the visible part as two fractions, top and bottom; the first is the upper edge.
    auto top = [&] { return interp.call({canvas, "yview"}).elements()[0].to_double(); };
    struct Wheel {
        const char* sequence;
        int delta;
        int units;
    };
    // A full notch of 120 is one unit, with the sign turned round, and fractions are cut towards
    // zero: 60 and -119 move nothing, -360 moves three units down. Buttons 4 and 5 carry no delta
    // and move one unit up or down.
    for (const Wheel& wheel : std::vector<Wheel>{{"<MouseWheel>", 60, 0},
                                                {"<MouseWheel>", 120, -1},
                                                {"<MouseWheel>", -360, 3},
                                                {"<MouseWheel>", -119, 0},
                                                {"<Button-4>", 0, -1},
                                                {"<Button-5>", 0, 1}}) {
        const double before = top();
        // With -force the canvas takes the focus even if the application does not have it at that
        // moment.
        interp.call({"focus", "-force", canvas});
        // Only wheel events accept -delta, so the button rows, marked by a delta of 0, are
        // generated without it.
        if (wheel.delta != 0)
            interp.call({"event", "generate", canvas, wheel.sequence, "-delta", wheel.delta, "-x", 5, "-y", 5});
        else
            interp.call({"event", "generate", canvas, wheel.sequence, "-x", 5, "-y", 5});
        interp.call({"update"});
        // Turns the change in the fraction back into steps of 20 pixels: from 0.5 to 0.506 is 60
        // pixels, or three units. Rounding takes up the small errors of the floating-point
        // fractions.
        EXPECT_EQ(std::lround((top() - before) * 10000 / 20), wheel.units) << wheel.sequence << " " << wheel.delta;
    }

    // Choosing in each filter list runs the filters once.
    std::vector<std::string> combos;
    for (const auto& [widget, state] : window._inputs)
        if (interp.call({"winfo", "class", widget}).text() == "TCombobox") combos.push_back(widget);
    // The connections list comes last among the comboboxes, in the order the layout test pins
    // down. If that order changes, this would drop the wrong list.
    combos.pop_back();  // the connections list is no filter
    ASSERT_EQ(combos.size(), 3u);
    for (const std::string& combo : combos) {
        const int before = window.filter_runs;
        // The event is handled before the call returns, so the count can be read at once. It is
        // compared with the value just before, which makes each list answer for itself.
        interp.call({"event", "generate", combo, "<<ComboboxSelected>>"});
        EXPECT_EQ(window.filter_runs, before + 1) << combo;
    }

    interp.call({window.tabs, "select", window.files_tab});
    ky::testing::key(interp, window.dest_entry, "<Control-r>");
    interp.call({"update"});
    EXPECT_EQ(window.scans, 1);
    ky::testing::key(interp, window.dest_entry, "<Control-Shift-R>");
    interp.call({"update"});
    // The count is still 1: with Shift the key is a capital R, which must not start another scan.
    EXPECT_EQ(window.scans, 1);
    window.destroy();
}

TEST_F(ClassicWindow, HiddenWindowNeverRunServesAsMasterOfAPhoto) {
    AppWindow window(services());
    // Hidden before any event has been handled: its interpreter must be able to hold images
    // without the window ever having been shown.
    window.withdraw();
    tk::Photo photo = tk::Photo::create(window.interp());
    // Two by two pixels with three bytes each, red, green and blue, make 12 bytes; put_rgb gets
    // the same width and height.
    const std::vector<std::uint8_t> pixels(2 * 2 * 3, 200);
    photo.put_rgb(2, 2, pixels);
    EXPECT_EQ(number(window, {"image", "width", photo.name()}), 2);
    EXPECT_EQ(number(window, {"image", "height", photo.name()}), 2);
    EXPECT_FALSE(window._busy());
    EXPECT_FALSE(window._closing);
    // Handling events must also work while the window is hidden, both for idle tasks alone and for
    // everything pending.
    window.update_idletasks();
    window.update();
    window.destroy();
    window.destroy();  // a second close finds nothing left to do
}

}  // namespace
}  // namespace ky::classic
