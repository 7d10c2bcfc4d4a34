// The photo preview window with real Tk on a private display. The test is the window's owner:
// the renderer's results wait in a queue and the test hands them to show_render on the Tk thread.

#include "previews/lightbox_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "classic/window_theme.h"
#include "platform/tk/widget_slots.h"
#include "tests/platform/tk_layer_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tk_harness.h"

namespace ky::lightbox {
namespace {

using ky::testing::pump_until;
using ky::testing::pump_until_viewable;
using tk::Obj;

// A picture with something to see: a diagonal gradient from blue to orange.
std::shared_ptr<const imaging::Image> picture(int width, int height) {
    auto image = std::make_shared<imaging::Image>();
    image->width = width;
    image->height = height;
    // Three bytes for each pixel, row after row without padding. The cast comes first so that the
    // product is worked out in size_t and not in int.
    image->rgb.resize(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // x + y stays below width + height, so t stays below 255 and no channel leaves the
            // range of a byte: red runs from 40 to at most 230, green from 90 to 153, and blue
            // from 200 down to 10.
            const int t = 255 * (x + y) / (width + height);
            std::uint8_t* pixel = &image->rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            pixel[0] = static_cast<std::uint8_t>(40 + t * 3 / 4);
            pixel[1] = static_cast<std::uint8_t>(90 + t / 4);
            pixel[2] = static_cast<std::uint8_t>(200 - t * 3 / 4);
        }
    return image;
}

// What the renderer posted for one request. The image is null when the picture could not be
// resized.
struct Rendering {
    RenderToken token;
    std::shared_ptr<const imaging::Image> image;
    double ratio = 0;
};

class LightboxWindowOnScreen : public tk::TkLayer {
  protected:
    static constexpr std::int64_t TOKEN = 7;

    // The classic window's theme, which the preview's widgets take their look from.
    LightboxWindowOnScreen() {
        // The base theme is chosen before the classic window's look is applied over it. The photos
        // that come back are kept in a member, so they last as long as the fixture.
        interp.call({"ttk::style", "theme", "use", "clam"});
        theme_images = window_theme::apply_theme(interp);
    }

    std::unique_ptr<LightboxWindow> open(const std::string& filename) {
        auto window = std::make_unique<LightboxWindow>(
            interp, ".", TOKEN, filename,
            LightboxWindowOptions{
                .post_render =
                    [this](const RenderToken& token, std::shared_ptr<const imaging::Image> image,
                           double ratio) {
                        // Called from the renderer's thread, so it only queues the result under
                        // the lock and leaves Tk alone; the window is touched later, on the test's
                        // thread.
                        std::lock_guard lock(mutex);
                        rendered.push_back({token, std::move(image), ratio});
                    },
                .on_close = [this] { ++closes; },
                .on_retry = [this] { ++retries; },
                .style_title_bar = [this](tk::Interpreter&,
                                          std::string_view window) { styled.emplace_back(window); },
            });
        // Until a widget is mapped, Tk reports a size of 1 x 1, and the fitted bounds would be
        // worked out from that.
        EXPECT_TRUE(pump_until_viewable(interp, window->canvas()));
        // The canvas's first size change asks for a redraw; let it pass, as a person would before
        // the photo arrives.
        EXPECT_TRUE(
            pump_until(interp, [&] { return !tk::find_slot(interp, window->canvas(), "_redraw_pending"); }));
        return window;
    }

    // The renderer's result for `token`, pumping Tk meanwhile; results of other tokens are dropped
    // as a stale result would be.
    Rendering rendering_for(const RenderToken& token) {
        std::optional<Rendering> found;
        EXPECT_TRUE(pump_until(interp,
                               [&] {
                                   // The lock is taken for one look at a time, so the renderer can
                                   // add results while Tk is being pumped between looks.
                                   std::lock_guard lock(mutex);
                                   while (!rendered.empty() && !found) {
                                       // The loop ends at the first match, so results queued
                                       // behind it stay for the next call, while older ones in
                                       // front of it are thrown away.
                                       if (rendered.front().token == token) found = rendered.front();
                                       rendered.pop_front();
                                   }
                                   return found.has_value();
                               }))
            << "no rendering for sequence " << token.sequence;
        // On a timeout the failure is already recorded and an empty rendering is returned, so
        // callers need no optional of their own.
        return found.value_or(Rendering{});
    }

    // Hands the newest request's rendering to the window, as the owner does on its Tk thread.
    Rendering show_current(LightboxWindow& window) {
        // Takes the model's sequence at the time of the call, so a click or zoom just before it is
        // waited for and an earlier rendering still in the queue is passed over.
        const Rendering rendering = rendering_for({TOKEN, window.model().render_sequence()});
        window.show_render(rendering.token, rendering.image, rendering.ratio);
        return rendering;
    }

    std::string text(const std::string& widget) { return interp.call({widget, "cget", "-text"}).text(); }
    bool disabled(const std::string& button) {
        return interp.call({button, "instate", "disabled"}).to_bool();
    }
    // Tk names the geometry manager in charge of a widget and gives an empty string for one that
    // is not placed, so this tells a hidden button from a shown one without waiting for it to be
    // drawn.
    bool packed(const std::string& widget) {
        return interp.call({"winfo", "manager", widget}).text() == "pack";
    }
    // The size the layout really gave the canvas, in pixels, not the size it asked for.
    imaging::Size canvas_size(LightboxWindow& window) {
        return {static_cast<int>(number({"winfo", "width", Obj(window.canvas())})),
                static_cast<int>(number({"winfo", "height", Obj(window.canvas())}))};
    }
    // Splits a Tcl list into the text of its elements. Numbers are therefore compared as Tcl
    // prints them, such as "24.0" for a canvas coordinate.
    std::vector<std::string> words(std::initializer_list<Obj> command) {
        std::vector<std::string> result;
        for (const Obj& word : interp.call(command).elements()) result.push_back(word.text());
        return result;
    }
    // Asks the interpreter for the names of all its images, which shows whether a bitmap was
    // really deleted and not merely let go by the window.
    bool image_exists(const std::string& name) {
        const std::vector<std::string> names = words({"image", "names"});
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    void click(const std::string& widget) { ky::testing::click(interp, widget, 6, 6); }

    std::vector<tk::Photo> theme_images;
    std::mutex mutex;
    std::deque<Rendering> rendered;  // filled on "preview-resize"
    // Changed by callbacks that Tk runs on the test's own thread, so these counters need no lock,
    // unlike the queue above.
    int closes = 0;
    int retries = 0;
    // The windows handed to the title bar callback, in order and with repeats, so a test can count
    // how often the frame was styled.
    std::vector<std::string> styled;
};

// Neither name is ever read as a script: the hostile one shows as it is and runs nothing.
TEST_F(LightboxWindowOnScreen, NewWindowSaysLoading) {
    ky::testing::TempDir scratch;
    // The second name holds a command that would create this file, besides an open brace and a
    // variable that would upset Tcl's parsing. If any part of the window evaluated the name, the
    // file would exist at the end.
    const std::filesystem::path pwned = scratch / "pwned";
    for (const std::string& name :
         {std::string("IMG_0001.HEIC"), "IMG_[exec touch " + pwned.string() + "]{ $x.JPG"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<LightboxWindow> window = open(name);
        EXPECT_EQ(interp.call({"wm", "title", Obj(window->path())}).text(), name + " · Kestrelyn preview");
        EXPECT_EQ(text(window->name_label()), name);
        EXPECT_EQ(number({"winfo", "width", Obj(window->path())}), 900);
        EXPECT_EQ(number({"winfo", "height", Obj(window->path())}), 650);
        EXPECT_EQ(text(window->status()), "Loading photo… Close to cancel.");
        EXPECT_EQ(interp.call({window->canvas(), "itemcget", "message", "-text"}).text(), "Loading photo…");
        EXPECT_EQ(words({Obj(window->canvas()), "coords", "message"}),
                  (std::vector<std::string>{"24.0", "30.0"}));
        // Must hold before the tests that pick a button by its index: 0 is "−", 1 is "+" and 2 is
        // "Fit".
        ASSERT_EQ(window->buttons().size(), 3u);
        std::vector<std::string> labels;
        for (const std::string& button : window->buttons()) {
            labels.push_back(text(button));
            EXPECT_TRUE(disabled(button));
        }
        EXPECT_EQ(labels, (std::vector<std::string>{"−", "+", "Fit"}));
        EXPECT_FALSE(packed(window->retry_button()));
        // Without a picture there is nothing to render, even though the canvas has already had its
        // first size change.
        EXPECT_EQ(window->model().render_sequence(), 0);
        window->destroy();
    }
    EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST_F(LightboxWindowOnScreen, PictureIsFittedByOneRenderingThenShown) {
    std::unique_ptr<LightboxWindow> window = open("IMG_0002.JPG");
    const auto decoded = picture(1600, 1200);
    window->show_result(decoded, std::nullopt);

    // The loading text is a canvas item and has to go, or it would lie beside or under the photo.
    EXPECT_TRUE(interp.call({window->canvas(), "find", "withtag", "message"}).elements().empty());
    for (const std::string& button : window->buttons()) EXPECT_FALSE(disabled(button));
    EXPECT_FALSE(packed(window->retry_button()));
    EXPECT_EQ(words({Obj(window->canvas()), "xview"}).front(), "0.0");
    EXPECT_EQ(words({Obj(window->canvas()), "yview"}).front(), "0.0");
    // The result itself asks for the first rendering, exactly one, and the empty zoom below says
    // that it is a fitted one.
    EXPECT_EQ(window->model().render_sequence(), 1);
    EXPECT_EQ(window->model().zoom(), std::nullopt);
    // The picture is here but its scale is not known until the rendering arrives, so the status
    // must not change yet.
    EXPECT_EQ(text(window->status()), "Loading photo… Close to cancel.");

    const imaging::Size canvas = canvas_size(*window);
    const Rendering fitted = rendering_for({TOKEN, 1});
    // The expected ratio comes from the model's functions and the canvas size as laid out, because
    // that size depends on the fonts and the theme and cannot be a fixed number.
    EXPECT_DOUBLE_EQ(fitted.ratio, render_ratio({1600, 1200}, render_bounds(canvas), std::nullopt));
    window->show_render(fitted.token, fitted.image, fitted.ratio);
    EXPECT_EQ(text(window->status()), shown_status(fitted.ratio));
    ASSERT_TRUE(window->bitmap());
    EXPECT_EQ(interp.call({window->canvas(), "itemcget", "photo", "-image"}).text(),
              window->bitmap()->name());
    // The position is worked out for the rendered picture, not the decoded one; the canvas prints
    // it as a decimal, hence the ".0" below.
    const auto at = picture_position(canvas, {fitted.image->width, fitted.image->height});
    EXPECT_EQ(words({Obj(window->canvas()), "coords", "photo"}),
              (std::vector<std::string>{std::to_string(at[0]) + ".0", std::to_string(at[1]) + ".0"}));
    ky::testing::screenshot(interp, "lightbox-fitted");

    click(window->buttons()[1]);  // "+"
    const Rendering zoomed = show_current(*window);
    // The window is 900 wide, so the fitted ratio of a picture 1600 wide is below 0.5625. One step
    // up stays well under the limit of 2, and the factor of 1.25 shows in full.
    EXPECT_DOUBLE_EQ(zoomed.ratio, fitted.ratio * 1.25);
    ky::testing::screenshot(interp, "lightbox-fitted-then-plus");
}

TEST_F(LightboxWindowOnScreen, FailedResultsOfferRetry) {
    struct Case {
        std::string name;
        std::optional<std::string> error;
        std::string status;
    };
    const std::string reconnect = "Reconnect your device and scan again to preview this photo.";
    // The window shows the owner's text as given, without adding to it. No text and an empty text
    // are treated alike.
    for (const Case& row : {Case{"nothing", std::nullopt, "This photo could not be previewed."},
                            Case{"empty text", "", "This photo could not be previewed."},
                            Case{"owner's text", reconnect, reconnect}}) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<LightboxWindow> window = open("IMG_0003.PNG");
        window->show_result(nullptr, row.error);
        EXPECT_EQ(interp.call({window->canvas(), "itemcget", "message", "-text"}).text(),
                  "Preview unavailable");
        EXPECT_EQ(text(window->status()), row.status);
        EXPECT_TRUE(packed(window->retry_button()));
        for (const std::string& button : window->buttons()) EXPECT_TRUE(disabled(button));
        // The button has only just been packed, and a click reaches it only once it is on the
        // screen.
        ASSERT_TRUE(pump_until_viewable(interp, window->retry_button()));
        click(window->retry_button());
        EXPECT_EQ(retries, 1);
        // The counter belongs to the fixture, not to the window, so it is cleared for the next
        // row.
        retries = 0;
        EXPECT_EQ(window->model().render_sequence(), 0);
        ky::testing::screenshot(interp, "lightbox-unavailable");
    }
}

// A stale rendering changes nothing; a failed one keeps the bitmap and the scale; the zoom
// buttons start from the scale last shown and stay within 0.1 and 2.
TEST_F(LightboxWindowOnScreen, RenderingsAndZoom) {
    std::unique_ptr<LightboxWindow> window = open("IMG_0004.HEIC");
    window->show_result(picture(1600, 1200), std::nullopt);
    // Taken from the queue but kept back, to be handed over after a newer request has made it
    // stale.
    const Rendering first = rendering_for({TOKEN, 1});
    window->fit();
    ASSERT_EQ(window->model().render_sequence(), 2);
    // Sequence 1 arrives while 2 is the newest. The image is good, so only the token can be the
    // reason that nothing is shown.
    window->show_render(first.token, first.image, first.ratio);
    EXPECT_FALSE(window->bitmap());
    EXPECT_TRUE(interp.call({window->canvas(), "find", "withtag", "photo"}).elements().empty());
    EXPECT_EQ(text(window->status()), "Loading photo… Close to cancel.");

    const Rendering shown = show_current(*window);
    ASSERT_TRUE(window->bitmap());
    const std::string bitmap = window->bitmap()->name();
    window->zoom(ZOOM_IN);
    // A null image under the current token is a failed resize, and its ratio of 0.7 must not be
    // taken over. The renderer's real answer to this zoom, if one comes, has the same token; it
    // stays in the queue and is dropped when a later sequence is looked for.
    window->show_render({TOKEN, window->model().render_sequence()}, nullptr, 0.7);
    EXPECT_EQ(text(window->status()),
              "The preview could not be resized. Choose Fit or reopen the photo to try again.");
    EXPECT_EQ(window->bitmap()->name(), bitmap);
    EXPECT_EQ(interp.call({window->canvas(), "itemcget", "photo", "-image"}).text(), bitmap);
    // The scale must stay that of the bitmap still on display, since the next zoom step starts
    // from it.
    EXPECT_DOUBLE_EQ(window->model().ratio(), shown.ratio);

    struct Case {
        double shown;
        int button;  // 0 "−", 1 "+"
        double zoom;
    };
    for (const Case& row : {Case{1.8, 1, 2.0}, Case{0.11, 0, 0.1}, Case{0.5, 1, 0.625}}) {
        SCOPED_TRACE(row.shown);
        // The owner hands the window a rendering at the row's scale.
        window->show_render({TOKEN, window->model().render_sequence()}, picture(320, 240), row.shown);
        // The step starts from the scale handed over above: 1.8 * 1.25 is limited to 2.0, 0.11 *
        // 0.8 to 0.1, and 0.5 * 1.25 gives 0.625.
        click(window->buttons()[row.button]);
        EXPECT_DOUBLE_EQ(window->model().zoom().value_or(0), row.zoom);
        const Rendering zoomed = show_current(*window);
        EXPECT_DOUBLE_EQ(zoomed.ratio, row.zoom);
        // The new rendering is made from the decoded picture, 1600 wide, and not from the 320 x
        // 240 one on display, so repeated zooming does not lose detail. The widths are 3200, 160
        // and 1000.
        EXPECT_EQ(zoomed.image->width, static_cast<int>(std::nearbyint(1600 * row.zoom)));
    }
    // The last row left the scale at 0.625; 62.5 rounds to the even 62.
    EXPECT_EQ(text(window->status()),
              "62% of preview size · Drag to pan · Preview only; use Start transfer to save the original.");
}

// One image item for the window's life, moved and given each new bitmap; the bitmap it showed
// before is deleted.
TEST_F(LightboxWindowOnScreen, BitmapIsReplacedInOneItem) {
    std::unique_ptr<LightboxWindow> window = open("IMG_0005.JPG");
    window->show_result(picture(1600, 1200), std::nullopt);
    show_current(*window);
    // The canvas gives each item its own id, so finding the same id later proves that the item was
    // reused and not deleted and made again.
    const std::vector<std::string> item = words({Obj(window->canvas()), "find", "withtag", "photo"});
    const std::string first_bitmap = window->bitmap()->name();

    // The newest token is still accepted after its rendering was shown, so the test can hand over
    // a second picture without asking for another rendering.
    window->show_render({TOKEN, window->model().render_sequence()}, picture(1200, 900), 0.75);
    EXPECT_EQ(words({Obj(window->canvas()), "find", "withtag", "photo"}), item);
    // The picture is larger than the canvas both ways, so it starts at the margin of 8 instead of
    // being centred, and the scroll region is its size plus 16.
    EXPECT_EQ(words({Obj(window->canvas()), "coords", "photo"}), (std::vector<std::string>{"8.0", "8.0"}));
    EXPECT_EQ(words({Obj(window->canvas()), "cget", "-scrollregion"}),
              (std::vector<std::string>{"0", "0", "1216", "916"}));
    // A Tk image lives in the interpreter until it is deleted by name; without this each zoom or
    // resize would leave a bitmap behind.
    EXPECT_FALSE(image_exists(first_bitmap));
    EXPECT_TRUE(image_exists(window->bitmap()->name()));
    EXPECT_EQ(text(window->status()), shown_status(0.75));
}

// The wheel's deltas and X11's wheel buttons scroll through the same rule.
TEST_F(LightboxWindowOnScreen, WheelScrollsWholeUnits) {
    std::unique_ptr<LightboxWindow> window = open("IMG_0006.JPG");
    window->show_result(picture(1600, 1200), std::nullopt);
    show_current(*window);
    // A fitted picture leaves nothing to scroll. At 1600 x 1200 the scroll region is larger than
    // the canvas, so the wheel can have an effect.
    window->show_render({TOKEN, window->model().render_sequence()}, picture(1600, 1200), 1.0);
    const Obj canvas(window->canvas());
    struct Case {
        std::vector<Obj> event;
        int units;
    };
    // A delta of 120 and Button-4 both mean one unit up; -240 means two down. The 60 is less than
    // a whole unit and must leave the view where it is.
    for (const Case& row :
         {Case{{"<MouseWheel>", "-delta", 120}, -1}, Case{{"<MouseWheel>", "-delta", -240}, 2},
          Case{{"<MouseWheel>", "-delta", 60}, 0}, Case{{"<Button-4>"}, -1}, Case{{"<Button-5>"}, 1}}) {
        SCOPED_TRACE(row.event.front().text() + " " + std::to_string(row.units));
        // Starts away from both ends, so that neither direction is cut short by the edge of the
        // scroll region.
        interp.call({canvas, "yview", "moveto", 0.4});
        const std::vector<std::string> start = words({canvas, "yview"});
        std::vector<Obj> generate{"event", "generate", canvas};
        generate.insert(generate.end(), row.event.begin(), row.event.end());
        // Tk handles a generated event at once by default, so the view can be read on the next
        // line without pumping.
        interp.call_words(generate);
        const std::vector<std::string> scrolled = words({canvas, "yview"});
        // The expected view is made by Tk itself, by scrolling the same units from the same start,
        // so the test does not depend on how many pixels a unit is.
        interp.call({canvas, "yview", "moveto", 0.4});
        interp.call({canvas, "yview", "scroll", row.units, "units"});
        EXPECT_EQ(scrolled, words({canvas, "yview"}));
        // Guards the comparison above, which would also hold if the canvas could not move: the
        // view changes exactly when the units are not 0.
        EXPECT_EQ(scrolled == start, row.units == 0);
    }
}

// Escape, Close and the window manager's close request each ask the owner once; the window
// stays until the owner destroys it.
TEST_F(LightboxWindowOnScreen, CloseRequestsGoToTheOwner) {
    std::unique_ptr<LightboxWindow> window = open("IMG_0007.JPG");
    ky::testing::key(interp, window->path(), "<Escape>");
    EXPECT_EQ(closes, 1);
    click(window->close_button());
    EXPECT_EQ(closes, 2);
    // Called without a new command, this returns the handler that is set; running it does what a
    // close request from the window manager would do.
    const Obj handler = interp.call({"wm", "protocol", Obj(window->path()), "WM_DELETE_WINDOW"});
    interp.call({handler});
    EXPECT_EQ(closes, 3);
    // After three requests the window is still there: asking the owner is all that they do.
    EXPECT_TRUE(interp.call({"winfo", "exists", Obj(window->path())}).to_bool());
    EXPECT_EQ(retries, 0);
}

TEST_F(LightboxWindowOnScreen, EveryMapOfTheWindowStylesItsFrame) {
    std::unique_ptr<LightboxWindow> window = open("IMG_0008.JPG");
    // Opening maps the window once, which gives the first entry.
    EXPECT_EQ(styled, std::vector<std::string>{window->path()});
    window->show_result(nullptr, std::nullopt);  // maps the Retry button, a child
    ASSERT_TRUE(pump_until_viewable(interp, window->retry_button()));
    // In Tk, a binding on a toplevel also receives the events of the widgets inside it. The count
    // must stay at 1, so the Retry button's map has to be told apart from the window's own.
    EXPECT_EQ(styled.size(), 1u);

    const Obj path(window->path());
    interp.call({"wm", "withdraw", path});
    // Waits until the window is really gone from the screen; otherwise the wait after deiconify
    // could be satisfied by the old mapping, before the new map event.
    ASSERT_TRUE(pump_until(interp, [&] { return !interp.call({"winfo", "viewable", path}).to_bool(); }));
    interp.call({"wm", "deiconify", path});
    ASSERT_TRUE(pump_until_viewable(interp, window->path()));
    EXPECT_EQ(styled, (std::vector<std::string>{window->path(), window->path()}));
}

TEST_F(LightboxWindowOnScreen, DestroyCancelsTheRedrawAndIgnoresLateResults) {
    std::unique_ptr<LightboxWindow> window = open("IMG_0009.JPG");
    window->show_result(picture(1600, 1200), std::nullopt);
    show_current(*window);
    // The names are copied now, because they are needed to ask Tk about things that destroy()
    // removes.
    const std::string bitmap = window->bitmap()->name();
    const std::string canvas = window->canvas();
    // The new size makes the canvas ask for a redraw. The test waits only until that redraw is
    // pending and destroys the window before it runs.
    interp.call({"wm", "geometry", Obj(window->path()), "700x500"});
    ASSERT_TRUE(
        pump_until(interp, [&] { return tk::find_slot(interp, canvas, "_redraw_pending") != nullptr; }));
    // Makes the wait for the renderer's end below mean something: a thread that had never started
    // would have nothing to end.
    ASSERT_TRUE(window->renderer().started());

    window->destroy();
    // Lists the timers and idle calls still due in the interpreter. A redraw left there would run
    // later against a canvas that no longer exists.
    EXPECT_EQ(interp.call({"after", "info"}).text(), "");
    EXPECT_FALSE(interp.call({"winfo", "exists", Obj(window->path())}).to_bool());
    EXPECT_TRUE(window->renderer().wait_ended(20));
    EXPECT_FALSE(window->bitmap());
    EXPECT_FALSE(image_exists(bitmap));
    // The decoded picture is let go at once and not kept until the window object itself is
    // deleted.
    EXPECT_EQ(window->model().image(), nullptr);

    // The newest sequence is used on purpose, so the rendering below is refused because the window
    // is closed and not because its token is old.
    const std::int64_t sequence = window->model().render_sequence();
    window->show_result(picture(16, 16), std::nullopt);
    window->show_render({TOKEN, sequence}, picture(16, 16), 1.0);
    window->fit();
    window->zoom(ZOOM_IN);
    // Neither the late result nor fit and zoom may ask for a rendering, as the renderer has ended.
    EXPECT_EQ(window->model().render_sequence(), sequence);
    EXPECT_FALSE(window->bitmap());
    window.reset();  // a destroyed window's end touches nothing more
}

}  // namespace
}  // namespace ky::lightbox
