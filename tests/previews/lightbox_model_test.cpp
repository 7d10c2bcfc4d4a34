// The photo preview window's rules without a display: zoom, bounds, placement, texts, wheel,
// render tokens and states.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "previews/lightbox_model.h"
#include "tests/previews/decoded_picture.h"

namespace ky::lightbox {
namespace {

using testing::flat_picture;

TEST(LightboxWindowRules, ZoomStaysBetweenATenthAndTwice) {
    struct Case {
        double shown, multiplier, zoom;
    };
    for (const Case& row : {Case{1.8, ZOOM_IN, 2.0}, Case{0.11, ZOOM_OUT, 0.1}, Case{0.5, ZOOM_IN, 0.625},
                            Case{1.0, ZOOM_OUT, 0.8}, Case{2.0, ZOOM_IN, 2.0}, Case{0.1, ZOOM_OUT, 0.1}}) {
        SCOPED_TRACE(row.shown);
        EXPECT_DOUBLE_EQ(clamp_zoom(row.shown, row.multiplier), row.zoom);
    }
}

TEST(LightboxWindowRules, GeometryOfARendering) {
    // A margin of 8 on each side takes 16 off both dimensions: 900 gives 884 and 600 gives 584. A
    // canvas smaller than the margins gives 1, so a rendering is never asked for with an empty or
    // negative size.
    EXPECT_EQ(render_bounds({900, 600}), (imaging::Size{884, 584}));
    EXPECT_EQ(render_bounds({10, 600}), (imaging::Size{1, 584}));
    EXPECT_EQ(render_bounds({1, 1}), (imaging::Size{1, 1}));

    struct Case {
        imaging::Size canvas, picture;
        std::array<int, 2> at;
    };
    // The picture is centred with whole pixels but never nearer than 8 to the left and top edges.
    // 600 on 901 leaves 301, halved to 150; 890 on 900 would start at 5 and is moved to 8; a
    // picture larger than the canvas starts at 8 too.
    for (const Case& row : {Case{{900, 600}, {600, 400}, {150, 100}},
                            Case{{901, 600}, {600, 400}, {150, 100}}, Case{{900, 600}, {1200, 900}, {8, 8}},
                            Case{{900, 600}, {890, 300}, {8, 150}}, Case{{900, 600}, {903, 601}, {8, 8}}}) {
        SCOPED_TRACE(std::to_string(row.picture.width) + " on " + std::to_string(row.canvas.width));
        EXPECT_EQ(picture_position(row.canvas, row.picture), row.at);
    }
    // The picture's size plus both margins: 1200 + 16 and 900 + 16.
    EXPECT_EQ(scroll_region({1200, 900}), (std::array<int, 4>{0, 0, 1216, 916}));
}

TEST(LightboxWindowRules, StatusRoundsThePercentageHalfToEven) {
    const std::string rest =
        " of preview size · Drag to pan · Preview only; use Start transfer to save the original.";
    // 0.625 and 0.375 are exact in binary, so these are true ties: 62.5 goes down to 62 and 37.5
    // goes up to 38. Rounding halves upwards would give 63 in the first case.
    EXPECT_EQ(shown_status(0.625), "62%" + rest);
    EXPECT_EQ(shown_status(0.375), "38%" + rest);
    EXPECT_EQ(shown_status(1), "100%" + rest);
    EXPECT_EQ(shown_status(2), "200%" + rest);
    EXPECT_EQ(shown_status(0.1), "10%" + rest);
    EXPECT_EQ(shown_status(0.4367), "44%" + rest);
}

TEST(LightboxWindowRules, WheelUnitsTruncateTowardZero) {
    struct Case {
        int delta, units;
    };
    // The units are the delta divided by 120 with the sign turned round. 239 gives -1 and not -2,
    // and 60 gives 0 in either direction; rounding down instead would make small movements scroll
    // one way and not the other.
    for (const Case& row : {Case{120, -1}, Case{-240, 2}, Case{60, 0}, Case{-60, 0}, Case{-121, 1},
                            Case{239, -1}, Case{0, 0}}) {
        SCOPED_TRACE(row.delta);
        EXPECT_EQ(wheel_units(row.delta), row.units);
    }
}

TEST(LightboxWindowRules, EachStateShowsItsControls) {
    // The first flag holds while a picture is showing and the second when none could be had;
    // loading has neither, so there is nothing to zoom and nothing to retry yet.
    EXPECT_EQ(controls_of(LightboxState::loading), (StateControls{false, false}));
    EXPECT_EQ(controls_of(LightboxState::unavailable), (StateControls{false, true}));
    EXPECT_EQ(controls_of(LightboxState::showing), (StateControls{true, false}));
}

// A picture is fitted at once with the first render token; nothing is rendered before it.
TEST(LightboxWindowRules, APictureAsksForOneFittedRendering) {
    LightboxModel model(7);
    EXPECT_EQ(model.state(), LightboxState::loading);
    EXPECT_FALSE(model.next_render({900, 600}));
    // The refused request must not use up a sequence number, or the first real rendering would not
    // be number 1.
    EXPECT_EQ(model.render_sequence(), 0);

    model.zoom(ZOOM_IN);  // a zoom left from before does not survive a result
    EXPECT_EQ(model.take_result(flat_picture(40, 30), std::nullopt), ResultOutcome::showing);
    EXPECT_EQ(model.state(), LightboxState::showing);
    const std::optional<RenderRequest> first = model.next_render({900, 600});
    ASSERT_TRUE(first);
    // The model's own token and a sequence counted from 1 together name a rendering.
    EXPECT_EQ(first->token, (RenderToken{7, 1}));
    EXPECT_EQ(first->bounds, (imaging::Size{884, 584}));
    // No zoom value means fit to the bounds.
    EXPECT_EQ(first->zoom, std::nullopt);
}

TEST(LightboxWindowRules, FailedResultsAreUnavailableAndRenderNothing) {
    struct Case {
        std::string name;
        bool with_picture;
        std::optional<std::string> error;
        std::string status;
    };
    const std::string loader_text =
        "Could not preview this photo: gone. You can retry after checking the "
        "connection, or save the original.";
    // An error text decides, even when a picture came with it. A missing text and an empty one
    // both fall back to the general sentence, so the status line is never blank.
    for (const Case& row : {Case{"no picture", false, std::nullopt, "This photo could not be previewed."},
                            Case{"empty text", false, "", "This photo could not be previewed."},
                            Case{"loader text", false, loader_text, loader_text},
                            Case{"picture and text", true, "Odd owner text", "Odd owner text"}}) {
        SCOPED_TRACE(row.name);
        LightboxModel model(3);
        EXPECT_EQ(model.take_result(row.with_picture ? flat_picture(4, 4) : nullptr, row.error),
                  ResultOutcome::unavailable);
        EXPECT_EQ(model.state(), LightboxState::unavailable);
        EXPECT_EQ(model.status_text(), row.status);
        EXPECT_FALSE(model.next_render({900, 600}));
        EXPECT_EQ(model.render_sequence(), 0);
    }
}

TEST(LightboxWindowRules, OnlyTheNewestRenderingIsAccepted) {
    LightboxModel model(5);
    model.take_result(flat_picture(40, 30), std::nullopt);
    // Both calls ask for the same bounds, yet each takes a new sequence number, so the second
    // makes the first stale.
    model.next_render({900, 600});
    model.next_render({900, 600});
    EXPECT_FALSE(model.accepts({5, 1}));
    EXPECT_TRUE(model.accepts({5, 2}));
    // The right sequence under another preview's token: both parts have to match.
    EXPECT_FALSE(model.accepts({6, 2}));

    // A zoom starts from the scale last shown; a failed resize leaves that scale alone.
    model.shown(0.5);
    // 0.5 * 1.25 = 0.625. This rendering is number 3 and the fitted one below is number 4.
    model.zoom(ZOOM_IN);
    EXPECT_EQ(model.next_render({900, 600})->zoom, 0.625);
    model.fit();
    EXPECT_EQ(model.next_render({900, 600})->zoom, std::nullopt);

    model.close();
    // 4 is the newest sequence, so it is refused because the model is closed and not because it is
    // stale.
    EXPECT_FALSE(model.accepts({5, 4}));
    EXPECT_FALSE(model.next_render({900, 600}));
    // A loader's answer may arrive after the close; it is reported as ignored and does not bring
    // the model back to showing.
    EXPECT_EQ(model.take_result(flat_picture(4, 4), std::nullopt), ResultOutcome::ignored);
    EXPECT_EQ(model.state(), LightboxState::closed);
}

}  // namespace
}  // namespace ky::lightbox
