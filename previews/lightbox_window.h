#pragma once
// LightboxWindow: the classic window's large preview of one photo, a Toplevel of its own. It says
// "Loading photo…" until its owner hands it the loader's result, then shows the decoded preview
// fitted to the window or zoomed between 10 % and 200 %, panned by dragging and scrolled by the
// wheel, or offers Retry when there is no preview. It knows nothing of phones or files: every
// resize runs on its own PreviewRenderer's thread, whose results the owner carries back to the Tk
// thread and hands to show_render.
//
// Everything here runs on the Tk thread. Widget names are generated; the file name only ever goes
// into option values (the title and the toolbar's label).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tk/binding.h"
#include "platform/tk/command.h"
#include "platform/tk/interpreter.h"
#include "platform/tk/photo.h"
#include "previews/fitted_image.h"
#include "previews/lightbox_model.h"
#include "previews/preview_renderer.h"

namespace ky::lightbox {

// Asks for a dark frame around a toplevel; the window calls it at every map of itself.
using TitleBarStyler = std::function<void(tk::Interpreter& interp, std::string_view window)>;

struct LightboxWindowOptions {
    // Called on "preview-resize" with each rendering; the owner carries the values to the Tk
    // thread and hands them to show_render unchanged and in order. Must not throw.
    RenderCallback post_render = {};
    // The Close button, Escape and the window manager's close button. The window does not close
    // itself: the owner forgets it and calls destroy().
    std::function<void()> on_close = {};
    // The Retry button, shown after a failed result.
    std::function<void()> on_retry = {};
    // The theme's dark frame by default; tests count the calls.
    TitleBarStyler style_title_bar = {};
};

class LightboxWindow {
  public:
    // Builds the window as a child of `parent` (a Tk path such as "."), transient for it, titled
    // `filename` + " · Kestrelyn preview". Throws tk::TclError when Tk refuses, leaving no window.
    LightboxWindow(tk::Interpreter& interp, std::string_view parent, std::int64_t token,
                   const std::string& filename, LightboxWindowOptions options);
    // destroy() when the owner has not called it.
    ~LightboxWindow();
    LightboxWindow(const LightboxWindow&) = delete;
    LightboxWindow& operator=(const LightboxWindow&) = delete;

    // The loader's result for this window: the picture, or none and the user's text. A failure
    // shows "Preview unavailable" and Retry; a picture enables the zoom buttons and is fitted.
    // Does nothing once closed.
    void show_result(std::shared_ptr<const imaging::Image> image, const std::optional<std::string>& error);
    // One result of the renderer, as post_render was given it. Only the newest rendering is
    // shown; none at all (a failed resize) keeps the picture and says so in the status line.
    void show_render(const RenderToken& token, std::shared_ptr<const imaging::Image> image, double ratio);
    // Back to fitting the whole picture, scrolled to the top-left ("Fit").
    void fit();
    // The shown scale times `multiplier`, kept within 0.1 and 2 ("−" 0.8, "+" 1.25).
    void zoom(double multiplier);
    // Asks the renderer for the picture at the canvas's size and the current zoom.
    void _render();
    // For good: stops the renderer, cancels a pending redraw, lets the bitmap and the picture go
    // and destroys the Toplevel. Later results do nothing.
    void destroy();

    std::int64_t token() const { return model_.token(); }
    const LightboxModel& model() const { return model_; }
    PreviewRenderer& renderer() { return *renderer_; }
    // Tk paths of the window and the widgets an owner or a test looks at.
    const std::string& path() const { return top_; }
    const std::string& canvas() const { return canvas_; }
    const std::string& status() const { return status_; }
    const std::string& name_label() const { return name_label_; }
    const std::vector<std::string>& buttons() const { return buttons_; }  // "−", "+", "Fit"
    const std::string& retry_button() const { return retry_; }
    const std::string& close_button() const { return close_; }
    // The bitmap on the canvas, if any.
    const std::optional<tk::Photo>& bitmap() const { return tk_image_; }

  private:
    void build(const std::string& parent, const std::string& filename);
    void build_toolbar(const std::string& filename);
    void build_viewport();
    // A child widget of the window under a fresh generated name.
    std::string make(std::string_view kind, const std::string& parent,
                     std::initializer_list<tk::Obj> options);
    // A command of ours, kept as long as the window.
    std::string command(tk::CommandFunction function);
    void bind(const std::string& tag, std::string_view sequence, tk::CommandFunction function,
              std::initializer_list<std::string_view> codes = {}, tk::BindMode mode = tk::BindMode::replace);
    imaging::Size canvas_size();
    void set_status(std::string_view text);
    void scroll_by_wheel(int delta);

    tk::Interpreter& interp_;
    std::weak_ptr<tk::InterpreterState> interp_state_;  // expired once the interpreter has ended
    LightboxModel model_;
    LightboxWindowOptions options_;
    std::unique_ptr<PreviewRenderer> renderer_;
    std::optional<tk::Photo> tk_image_;
    std::vector<tk::Command> commands_;
    int widgets_made_ = 0;
    std::string top_, canvas_, status_, name_label_, controls_, retry_, close_;
    std::vector<std::string> buttons_;
};

}  // namespace ky::lightbox
