#pragma once
// What the photo preview window decides, apart from Tk: its texts, its states, the zoom it asks
// for, the size it renders at, where it places a rendering and how far the wheel scrolls. The
// window (lightbox_window.h) only carries these decisions out on its widgets, so every rule here
// is tested without a display.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tk/mouse_wheel.h"
#include "previews/fitted_image.h"
#include "previews/preview_renderer.h"

namespace ky::lightbox {

inline constexpr std::string_view WINDOW_TITLE_SUFFIX = " · Kestrelyn preview";
inline constexpr std::string_view LOADING_MESSAGE = "Loading photo…";
inline constexpr std::string_view LOADING_STATUS = "Loading photo… Close to cancel.";
inline constexpr std::string_view UNAVAILABLE_MESSAGE = "Preview unavailable";
inline constexpr std::string_view UNAVAILABLE_STATUS = "This photo could not be previewed.";
inline constexpr std::string_view RESIZE_FAILED_STATUS =
    "The preview could not be resized. Choose Fit or reopen the photo to try again.";
inline constexpr std::string_view SHOWN_STATUS_SUFFIX =
    " of preview size · Drag to pan · Preview only; use Start transfer to save the original.";

// What the "−" and "+" buttons multiply the shown scale by, and the range a zoom stays in,
// relative to the decoded preview.
inline constexpr double ZOOM_OUT = 0.8;
inline constexpr double ZOOM_IN = 1.25;
inline constexpr double MIN_ZOOM = 0.1;
inline constexpr double MAX_ZOOM = 2.0;

// The margin around a rendering inside the canvas, in pixels.
inline constexpr int PICTURE_MARGIN = 8;

// The preview window's states:
//   loading      from construction: "Loading photo…", zoom buttons disabled, no Retry;
//   unavailable  after a result with an error or without a picture: "Preview unavailable", zoom
//                buttons still disabled, Retry shown;
//   showing      after a result with a picture: zoom buttons enabled, no Retry; the picture
//                appears with the first accepted rendering;
//   closed       after destroy, from any state; every later result is ignored.
// Only a result leaves loading or unavailable; Retry is the owner's, which replaces the window.
enum class LightboxState { loading, unavailable, showing, closed };

// The controls each state shows.
struct StateControls {
    bool zoom_buttons_enabled = false;
    bool retry_shown = false;
    bool operator==(const StateControls&) const = default;
};
StateControls controls_of(LightboxState state);

// The scale a zoom button asks for: `ratio` (the scale last shown) times `multiplier`, kept
// within MIN_ZOOM and MAX_ZOOM.
double clamp_zoom(double ratio, double multiplier);

// The box a picture is fitted into on a canvas of `canvas` pixels: the margin taken off both
// sides of each direction, at least 1 pixel.
imaging::Size render_bounds(imaging::Size canvas);

// The top-left corner of a rendering of `picture` on `canvas`: centred when it is smaller (the
// half-pixel dropped), at least the margin from the top-left corner when it is larger.
std::array<int, 2> picture_position(imaging::Size canvas, imaging::Size picture);

// The canvas's scroll region around a rendering: (0, 0, width + 16, height + 16).
std::array<int, 4> scroll_region(imaging::Size picture);

// The status line of a shown rendering, e.g. "62% of preview size · Drag to pan · …"; the
// percentage is rounded half to even (0.625 gives 62%, 0.375 gives 38%).
std::string shown_status(double ratio);

// The canvas scroll, in units, of a wheel turn of `delta`.
using tk::wheel_units;

// One request to the window's renderer.
struct RenderRequest {
    RenderToken token;
    imaging::Size bounds;
    std::optional<double> zoom;  // none: fit without enlarging
};

// How a result from the loader turned out.
enum class ResultOutcome { ignored, unavailable, showing };

// The window's state without its widgets. Use on one thread (the window's).
class LightboxModel {
  public:
    explicit LightboxModel(std::int64_t token) : token_(token) {}

    // The loader's result: ignored once closed; unavailable with an error that is not empty or
    // without a picture (status_text() then gives the line to show); else showing, with the zoom
    // back at fit. The picture is kept either way.
    ResultOutcome take_result(std::shared_ptr<const imaging::Image> image,
                              const std::optional<std::string>& error);
    // The status line of the last failed result.
    const std::string& status_text() const { return status_text_; }

    // Back to fitting the whole picture.
    void fit() { zoom_.reset(); }
    // The shown scale times `multiplier`, clamped; the next rendering uses it.
    void zoom(double multiplier) { zoom_ = clamp_zoom(ratio_, multiplier); }

    // The next rendering for a canvas of `canvas` pixels, with a fresh render token; none unless
    // a picture is showing (then the sequence stays as it is).
    std::optional<RenderRequest> next_render(imaging::Size canvas);
    // Whether a rendering with `token` is the one last asked for, and the window still open.
    bool accepts(const RenderToken& token) const;
    // A rendering at `ratio` is on the canvas.
    void shown(double ratio) { ratio_ = ratio; }

    // For good: later results and renderings are ignored.
    void close() { state_ = LightboxState::closed; }
    // Lets the picture go (a closing window, after its bitmap).
    void release_image() { image_.reset(); }

    LightboxState state() const { return state_; }
    bool closed() const { return state_ == LightboxState::closed; }
    std::int64_t token() const { return token_; }
    const std::shared_ptr<const imaging::Image>& image() const { return image_; }
    std::optional<double> zoom() const { return zoom_; }
    double ratio() const { return ratio_; }
    std::int64_t render_sequence() const { return render_sequence_; }

  private:
    std::int64_t token_;
    LightboxState state_ = LightboxState::loading;
    std::shared_ptr<const imaging::Image> image_;
    std::optional<double> zoom_;
    double ratio_ = 1;
    std::int64_t render_sequence_ = 0;
    std::string status_text_;
};

}  // namespace ky::lightbox
