/*
 * Holds the preview window's decisions without touching any widget. A loader result moves the
 * model out of loading; while a picture shows, next_render stamps each request with a new sequence
 * number, and accepts then lets through only the latest one until the model is closed. The
 * geometry and zoom functions keep no state between calls.
 */
#include "previews/lightbox_model.h"

#include <algorithm>
#include <cmath>

namespace ky::lightbox {
namespace {

// Division rounded toward minus infinity, as the placement's arithmetic is defined.
int floor_half(int value) {
    // Plain division would take -3 to -1; here -3 gives -((3 + 1) / 2) = -2, while 3 gives 1.
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

}  // namespace

StateControls controls_of(LightboxState state) {
    switch (state) {
        case LightboxState::loading:
            return {.zoom_buttons_enabled = false, .retry_shown = false};
        case LightboxState::unavailable:
            return {.zoom_buttons_enabled = false, .retry_shown = true};
        case LightboxState::showing:
            return {.zoom_buttons_enabled = true, .retry_shown = false};
        case LightboxState::closed:
            break;
    }
    return {};
}

double clamp_zoom(double ratio, double multiplier) {
    return std::max(std::min(ratio * multiplier, MAX_ZOOM), MIN_ZOOM);
}

imaging::Size render_bounds(imaging::Size canvas) {
    return {std::max(canvas.width - 2 * PICTURE_MARGIN, 1), std::max(canvas.height - 2 * PICTURE_MARGIN, 1)};
}

std::array<int, 2> picture_position(imaging::Size canvas, imaging::Size picture) {
    // A 900-pixel canvas and a 601-pixel picture give 299 / 2 = 149; an 890-pixel picture would
    // give 5, so the margin of 8 applies.
    return {std::max(floor_half(canvas.width - picture.width), PICTURE_MARGIN),
            std::max(floor_half(canvas.height - picture.height), PICTURE_MARGIN)};
}

std::array<int, 4> scroll_region(imaging::Size picture) {
    return {0, 0, picture.width + 2 * PICTURE_MARGIN, picture.height + 2 * PICTURE_MARGIN};
}

std::string shown_status(double ratio) {
    const auto percent = static_cast<long long>(std::nearbyint(ratio * 100));
    return std::to_string(percent) + "%" + std::string(SHOWN_STATUS_SUFFIX);
}

ResultOutcome LightboxModel::take_result(std::shared_ptr<const imaging::Image> image,
                                         const std::optional<std::string>& error) {
    if (closed()) return ResultOutcome::ignored;
    // Stored before the error check, so a failed result also replaces the earlier picture.
    image_ = std::move(image);
    if ((error && !error->empty()) || !image_) {
        status_text_ = error && !error->empty() ? *error : std::string(UNAVAILABLE_STATUS);
        state_ = LightboxState::unavailable;
        return ResultOutcome::unavailable;
    }
    state_ = LightboxState::showing;
    fit();
    return ResultOutcome::showing;
}

std::optional<RenderRequest> LightboxModel::next_render(imaging::Size canvas) {
    // Only a shown picture is rendered: a failed result that came with a picture anyway stays
    // unavailable, as its status line says.
    if (state_ != LightboxState::showing || !image_) return std::nullopt;
    // Raised only past the guard above, so a refused call leaves the outstanding token valid.
    ++render_sequence_;
    return RenderRequest{{token_, render_sequence_}, render_bounds(canvas), zoom_};
}

bool LightboxModel::accepts(const RenderToken& token) const {
    return !closed() && token == RenderToken{token_, render_sequence_};
}

}  // namespace ky::lightbox
