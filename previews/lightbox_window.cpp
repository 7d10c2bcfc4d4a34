/*
 * Builds and drives the Tk Toplevel that shows one photo, leaving decisions to LightboxModel and
 * scaling to PreviewRenderer. The constructor lays out a toolbar, a scrolled canvas and a status
 * line. A picture given to show_result leads to a render request, and show_render draws a finished
 * rendering if its token is still the latest. Resizing, zooming and Fit take the same path through
 * _render. Closing the model comes first in destroy, so results and renderings that arrive later
 * are ignored.
 */
#include "previews/lightbox_window.h"

#include <atomic>
#include <exception>
#include <utility>

#include "classic/palette.h"
#include "classic/redraw.h"
#include "classic/title_bar.h"
#include "core/log.h"
#include "platform/tk/binding.h"
#include "platform/tk/fonts.h"
#include "platform/tk/timers.h"
#include "platform/tk/widget_slots.h"

namespace ky::lightbox {
namespace {

using tk::Flow;
using tk::Obj;
namespace theme = window_theme;

// Distinct Toplevel names for every preview window of the process, whatever the token.
std::atomic<std::uint64_t> windows_made{0};

// A command that calls one of the owner's callbacks. The callback is copied into the command, so
// it stays alive while it runs even when the owner destroys this window from inside it.
tk::CommandFunction owner_callback(const std::function<void()>& callback) {
    return [callback](std::span<const Obj>) {
        // An owner may leave a callback empty; the control then does nothing.
        if (callback) callback();
        return Flow::proceed;
    };
}

}  // namespace

// Fills in the missing options, then makes the Toplevel, the renderer and the widgets in that
// order. interp_state_ lets the destructor find out whether the interpreter still exists before it
// makes any Tk call.
LightboxWindow::LightboxWindow(tk::Interpreter& interp, std::string_view parent, std::int64_t token,
                               const std::string& filename, LightboxWindowOptions options)
    : interp_(interp), interp_state_(interp.state()), model_(token), options_(std::move(options)) {
    // Calling an empty std::function throws, so both hooks get a default here and are used later
    // without a check.
    if (!options_.style_title_bar) options_.style_title_bar = theme::style_title_bar;
    if (!options_.post_render)
        options_.post_render = [](const RenderToken&, std::shared_ptr<const imaging::Image>, double) {};
    const std::string parent_path(parent);
    // Tk's root is "." but its children are named ".lightbox1", not "..lightbox1", so the root's
    // own dot is dropped. Under ".main" the second window would be ".main.lightbox2".
    top_ = (parent_path == "." ? std::string() : parent_path) + ".lightbox" + std::to_string(++windows_made);
    interp_.call({"toplevel", top_});
    renderer_ = std::make_unique<PreviewRenderer>(options_.post_render);
    try {
        build(parent_path, filename);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the renderer and the
        // half-built Toplevel are cleared up here.
        renderer_->stop();
        try {
            interp_.call({"destroy", top_});
        } catch (const std::exception&) {
            // The build's own error is the one to report.
        }
        throw;
    }
}

LightboxWindow::~LightboxWindow() {
    // The interpreter may already be gone (its owner ends first); then there is no widget left
    // to destroy, and the handles release themselves.
    if (model_.closed() || interp_state_.expired()) {
        if (renderer_) renderer_->stop();
        return;
    }
    // An exception leaving a destructor would end the program, so a failed close is only logged.
    try {
        destroy();
    } catch (const std::exception& error) {
        logger("gui")->warn("The photo preview window could not be closed cleanly: {}", error.what());
    }
}

void LightboxWindow::build(const std::string& parent, const std::string& filename) {
    interp_.call({"wm", "title", top_, filename + std::string(WINDOW_TITLE_SUFFIX)});
    interp_.call({top_, "configure", "-background", Obj(theme::BG)});
    interp_.call({"wm", "geometry", top_, "900x650"});
    interp_.call({"wm", "minsize", top_, 520, 380});
    interp_.call({"wm", "transient", top_, parent});
    // With this handler Tk no longer destroys the Toplevel itself on a close request; the owner's
    // on_close decides, just as for Escape and the Close button.
    interp_.call({"wm", "protocol", top_, "WM_DELETE_WINDOW", command(owner_callback(options_.on_close))});

    bind(top_, "<Escape>", owner_callback(options_.on_close));
    // Added to the Toplevel's other <Map> bindings; the Toplevel's tag also sees its children's
    // map events, which must not repaint the frame.
    bind(
        top_, "<Map>",
        [this](std::span<const Obj> args) {
            if (!args.empty() && args[0].text() == top_) options_.style_title_bar(interp_, top_);
            return Flow::proceed;
        },
        {"%W"}, tk::BindMode::add);

    // The pack order sets the layout: toolbar on top, then the expanding viewport, then the status
    // line. build_viewport must also run before the loading text is created, because it sets
    // canvas_.
    build_toolbar(filename);
    build_viewport();
    status_ = make(
        "ttk::label", top_,
        {"-text", Obj(LOADING_STATUS), "-wraplength", 800, "-padding", 12, "-foreground", Obj(theme::MUTED)});
    interp_.call({"pack", status_, "-side", "top", "-fill", "x"});
    interp_.call({canvas_, "create", "text", 24, 30, "-anchor", "nw", "-text", Obj(LOADING_MESSAGE), "-fill",
                  Obj(theme::TEXT), "-tags", "message"});
}

// Close is packed to the right first and so sits outermost, the zoom controls come to its left,
// and the file name takes the width that remains.
void LightboxWindow::build_toolbar(const std::string& filename) {
    const std::string toolbar = make("ttk::frame", top_, {"-padding", 12});
    interp_.call({"pack", toolbar, "-side", "top", "-fill", "x"});

    close_ = make("ttk::button", toolbar,
                  {"-text", "Close", "-command", command(owner_callback(options_.on_close))});
    interp_.call({"pack", close_, "-side", "right", "-padx", Obj::list({10, 0})});

    controls_ = make("ttk::frame", toolbar, {});
    interp_.call({"pack", controls_, "-side", "right"});
    const std::pair<const char*, std::function<void()>> zoom_buttons[] = {
        {"−", [this] { zoom(ZOOM_OUT); }},
        {"+", [this] { zoom(ZOOM_IN); }},
        {"Fit", [this] { fit(); }},
    };
    // The buttons start disabled, as controls_of says for the loading state, and are kept in
    // buttons_ so that show_result can switch them. Each command copies its action, since the
    // array ends with this method.
    for (const auto& [text, action] : zoom_buttons) {
        const std::string button = make("ttk::button", controls_,
                                        {"-text", text, "-width", 4, "-state", "disabled", "-command",
                                         command([action](std::span<const Obj>) {
                                             action();
                                             return Flow::proceed;
                                         })});
        interp_.call({"pack", button, "-side", "left", "-padx", 3});
        buttons_.push_back(button);
    }
    // Created but not packed, so it stays invisible until show_result packs it after a failed
    // load.
    retry_ = make("ttk::button", controls_,
                  {"-text", "Retry", "-command", command(owner_callback(options_.on_retry))});

    name_label_ =
        make("ttk::label", toolbar,
             {"-text", filename, "-width", 24, "-font", tk::ui_font(interp_, 11, tk::FontWeight::bold)});
    interp_.call({"pack", name_label_, "-side", "left", "-fill", "x", "-expand", 1});
}

// Only the cell of the canvas has a grid weight, so it takes all the extra space and the
// scrollbars keep their thickness. Canvas and scrollbars refer to each other by path, which is why
// the canvas gets its scroll commands last.
void LightboxWindow::build_viewport() {
    const std::string viewport = make("ttk::frame", top_, {});
    interp_.call({"pack", viewport, "-side", "top", "-fill", "both", "-expand", 1, "-padx", 12});
    interp_.call({"grid", "rowconfigure", viewport, 0, "-weight", 1});
    interp_.call({"grid", "columnconfigure", viewport, 0, "-weight", 1});

    canvas_ = make("canvas", viewport, {"-background", Obj(theme::BG), "-highlightthickness", 0});
    interp_.call({"grid", canvas_, "-row", 0, "-column", 0, "-sticky", "nsew"});
    const std::string vertical =
        make("ttk::scrollbar", viewport, {"-orient", "vertical", "-command", Obj::list({canvas_, "yview"})});
    interp_.call({"grid", vertical, "-row", 0, "-column", 1, "-sticky", "ns"});
    const std::string horizontal = make("ttk::scrollbar", viewport,
                                        {"-orient", "horizontal", "-command", Obj::list({canvas_, "xview"})});
    interp_.call({"grid", horizontal, "-row", 1, "-column", 0, "-sticky", "ew"});
    interp_.call({canvas_, "configure", "-yscrollcommand", Obj::list({vertical, "set"}), "-xscrollcommand",
                  Obj::list({horizontal, "set"})});

    // A new canvas size means a new box to fit the picture into. The redraw is scheduled under the
    // canvas's path, and destroy cancels it under the same path.
    bind(canvas_, "<Configure>", [this](std::span<const Obj>) {
        theme::schedule_redraw(interp_, canvas_, [this] { _render(); });
        return Flow::proceed;
    });
    bind(canvas_, "<ButtonPress-1>",
         [this](std::span<const Obj> at) {
             // Remembers where the drag began; the dragto calls below scroll relative to this
             // point.
             interp_.call({canvas_, "scan", "mark", at[0], at[1]});
             return Flow::proceed;
         },
         {"%x", "%y"});
    // Gain 1: the picture follows the pointer one to one.
    bind(canvas_, "<B1-Motion>",
         [this](std::span<const Obj> at) {
             interp_.call({canvas_, "scan", "dragto", at[0], at[1], 1});
             return Flow::proceed;
         },
         {"%x", "%y"});
    bind(canvas_, "<MouseWheel>",
         [this](std::span<const Obj> delta) {
             scroll_by_wheel(static_cast<int>(delta[0].to_int()));
             return Flow::proceed;
         },
         {"%D"});
    // X11 reports the wheel as buttons 4 (away from the user) and 5, one notch each.
    bind(canvas_, "<Button-4>", [this](std::span<const Obj>) {
        // 120 is the delta of one wheel notch in a <MouseWheel> event, so both kinds of event
        // share one conversion.
        scroll_by_wheel(120);
        return Flow::proceed;
    });
    bind(canvas_, "<Button-5>", [this](std::span<const Obj>) {
        scroll_by_wheel(-120);
        return Flow::proceed;
    });
}

// The model judges the result first, and the widgets then follow its new state. A closed window
// returns before any Tk call, since its widgets may be gone.
void LightboxWindow::show_result(std::shared_ptr<const imaging::Image> image,
                                 const std::optional<std::string>& error) {
    const ResultOutcome outcome = model_.take_result(std::move(image), error);
    if (outcome == ResultOutcome::ignored) return;
    const StateControls controls = controls_of(model_.state());
    for (const std::string& button : buttons_)
        interp_.call({button, "configure", "-state", controls.zoom_buttons_enabled ? "normal" : "disabled"});
    // Packing Retry again or forgetting it when it is not packed does no harm, so the earlier
    // state need not be known.
    if (controls.retry_shown)
        interp_.call({"pack", retry_, "-side", "right", "-padx", 3});
    else
        interp_.call({"pack", "forget", retry_});
    if (outcome == ResultOutcome::unavailable) {
        interp_.call({canvas_, "itemconfigure", "message", "-text", Obj(UNAVAILABLE_MESSAGE)});
        set_status(model_.status_text());
        return;
    }
    // The status line is not touched here; show_render replaces it once a rendering is drawn.
    interp_.call({canvas_, "delete", "message"});
    fit();
}

// Also scrolls back to the top-left corner, since a fitted picture could otherwise lie outside a
// view that was panned while enlarged.
void LightboxWindow::fit() {
    if (model_.closed()) return;
    model_.fit();
    interp_.call({canvas_, "xview", "moveto", 0});
    interp_.call({canvas_, "yview", "moveto", 0});
    _render();
}

// The multiplier applies to the ratio last drawn, not last asked for. From 1.0, two quick presses
// of "+" before a rendering arrives both ask for 1.25; a press after it arrives asks for 1.5625.
void LightboxWindow::zoom(double multiplier) {
    if (model_.closed()) return;
    model_.zoom(multiplier);
    _render();
}

void LightboxWindow::_render() {
    // Nothing to ask of the canvas when no picture is shown, or when the window is gone.
    if (model_.state() != LightboxState::showing) return;
    // Each successful next_render makes the earlier token outdated, so it is called once per
    // request and its token goes straight to the renderer.
    const std::optional<RenderRequest> request = model_.next_render(canvas_size());
    if (request) renderer_->request(request->token, model_.image(), request->bounds, request->zoom);
}

void LightboxWindow::show_render(const RenderToken& token, std::shared_ptr<const imaging::Image> image,
                                 double ratio) {
    // Drops a rendering overtaken by a newer request, and any that arrives after closing.
    if (!model_.accepts(token)) return;
    if (!image) {
        // The last bitmap and its ratio stay, so the next zoom starts from what is shown.
        set_status(RESIZE_FAILED_STATUS);
        return;
    }
    tk::Photo bitmap = tk::Photo::create(interp_);
    bitmap.put_rgb(image->width, image->height, image->rgb);
    const imaging::Size size{image->width, image->height};
    // The canvas is measured again, as it may have changed since the request. An 800-pixel picture
    // on an 876-pixel canvas goes to x = 38.
    const auto [x, y] = picture_position(canvas_size(), size);
    // One image item for the window's life: given the new bitmap and moved.
    if (interp_.call({canvas_, "find", "withtag", "photo"}).elements().empty())
        interp_.call(
            {canvas_, "create", "image", x, y, "-image", bitmap.name(), "-anchor", "nw", "-tags", "photo"});
    else {
        interp_.call({canvas_, "itemconfigure", "photo", "-image", bitmap.name()});
        interp_.call({canvas_, "coords", "photo", x, y});
    }
    // An 800 by 600 rendering gives the region 0, 0, 816, 616, so the margin can be scrolled into
    // view on the far sides too.
    const auto region = scroll_region(size);
    interp_.call(
        {canvas_, "configure", "-scrollregion", Obj::list({region[0], region[1], region[2], region[3]})});
    tk_image_ = std::move(bitmap);  // the previous bitmap goes now that nothing shows it
    model_.shown(ratio);
    set_status(shown_status(ratio));
}

// Can be called repeatedly; only the first call acts. Tk may already have removed the Toplevel,
// for example along with its parent, hence the check before destroying it. commands_ is left
// filled, so a command of this window that leads here is not freed while it runs.
void LightboxWindow::destroy() {
    if (model_.closed()) return;
    model_.close();
    renderer_->stop();
    theme::cancel_redraw(interp_, canvas_);
    tk_image_.reset();
    model_.release_image();
    if (interp_.call({"winfo", "exists", top_}).to_bool()) interp_.call({"destroy", top_});
}

// The counter runs across the whole window, so sibling names never clash: the toolbar of
// ".lightbox1" is ".lightbox1.w1", and its Close button is ".lightbox1.w1.w2".
std::string LightboxWindow::make(std::string_view kind, const std::string& parent,
                                 std::initializer_list<Obj> options) {
    const std::string path = parent + ".w" + std::to_string(++widgets_made_);
    std::vector<Obj> words{Obj(kind), Obj(path)};
    words.insert(words.end(), options.begin(), options.end());
    interp_.call_words(words);
    return path;
}

// The window keeps the Command object, because the widget holds nothing but its name.
std::string LightboxWindow::command(tk::CommandFunction function) {
    commands_.push_back(tk::Command::create(interp_, std::move(function)));
    return commands_.back().name();
}

// The codes are Tk's % substitutions and reach the function as arguments in the same order: with
// "%x" and "%y", the first argument is x.
void LightboxWindow::bind(const std::string& tag, std::string_view sequence, tk::CommandFunction function,
                          std::initializer_list<std::string_view> codes, tk::BindMode mode) {
    commands_.push_back(tk::Command::create(interp_, std::move(function)));
    tk::bind(interp_, tag, sequence, commands_.back(), codes, mode);
}

// Tk reports 1 by 1 until the canvas has been laid out. render_bounds then still yields a box of 1
// by 1, and the <Configure> event that follows asks for a rendering at the real size.
imaging::Size LightboxWindow::canvas_size() {
    return {static_cast<int>(interp_.call({"winfo", "width", canvas_}).to_int()),
            static_cast<int>(interp_.call({"winfo", "height", canvas_}).to_int())};
}

void LightboxWindow::set_status(std::string_view text) {
    interp_.call({status_, "configure", "-text", Obj(text)});
}

void LightboxWindow::scroll_by_wheel(int delta) {
    interp_.call({canvas_, "yview", "scroll", wheel_units(delta), "units"});
}

}  // namespace ky::lightbox
