/*
 * Draws filled and outlined shapes on a cairo image surface and copies its pixels out and back in
 * as RGBA bytes. The constructor makes the surface and one context that every drawing method
 * shares, so settings such as the fill rule last from call to call unless put back. Each drawing
 * method starts a new path, adds its shape, sets the colour and then fills or strokes. pixels()
 * and set_pixels() bypass the context and work on the surface's memory, so they have to keep cairo
 * informed.
 */
#include "classic/cairo_canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "core/error.h"

namespace ky::window_theme {
namespace {

void set_colour(cairo_t* context, Colour colour) {
    cairo_set_source_rgb(context, colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0);
}

}  // namespace

CairoCanvas::CairoCanvas(int width, int height)
    : width_(width),
      height_(height),
      surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)),
      context_(nullptr) {
    // cairo reports failure through a status on the object it returns, not through a null pointer,
    // so the surface is checked before a context is made on it.
    if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS)
        throw Error(std::string("cairo could not make a picture: ") +
                    cairo_status_to_string(cairo_surface_status(surface_.get())));
    context_.reset(cairo_create(surface_.get()));
    if (cairo_status(context_.get()) != CAIRO_STATUS_SUCCESS)
        throw Error(std::string("cairo could not draw: ") + cairo_status_to_string(cairo_status(context_.get())));
    cairo_set_antialias(context_.get(), CAIRO_ANTIALIAS_NONE);
}

// A box names pixels, so it covers from its left edge to the far edge of its right pixel.
void CairoCanvas::rounded_rectangle_path(const Box& box, double radius) {
    cairo_t* cr = context_.get();
    const double left = box.left;
    const double top = box.top;
    const double right = box.right + 1;
    const double bottom = box.bottom + 1;
    // A radius above half the shorter side would make the corner arcs overlap. A box from 0 to 9
    // both ways is 10 wide, so its radius stops at 5. std::clamp needs an upper bound of at least
    // 0, so right and bottom may not be more than 1 below left and top.
    const double r = std::clamp(radius, 0.0, std::min(right - left, bottom - top) / 2);
    constexpr double pi = std::numbers::pi;
    // Starts apart from any earlier point, so a second rectangle can join the same path without a
    // line linking the two.
    cairo_new_sub_path(cr);
    // cairo_arc first draws a line from the current point to the arc's start, which gives the
    // straight sides between the corners.
    cairo_arc(cr, right - r, top + r, r, -pi / 2, 0);
    cairo_arc(cr, right - r, bottom - r, r, 0, pi / 2);
    cairo_arc(cr, left + r, bottom - r, r, pi / 2, pi);
    cairo_arc(cr, left + r, top + r, r, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

void CairoCanvas::fill_rounded_rectangle(const Box& box, double radius, Colour colour) {
    cairo_t* cr = context_.get();
    cairo_new_path(cr);
    rounded_rectangle_path(box, radius);
    set_colour(cr, colour);
    cairo_fill(cr);
}

void CairoCanvas::outline_rounded_rectangle(const Box& box, double radius, double width, Colour colour) {
    cairo_t* cr = context_.get();
    cairo_new_path(cr);
    rounded_rectangle_path(box, radius);
    // The ring between the shape and the same shape moved `width` inwards.
    const Box inner{box.left + width, box.top + width, box.right - width, box.bottom - width};
    // With width 2, a box from 0 to 9 has an inner box from 2 to 7, leaving rings over 0-1 and
    // 8-9. A box from 0 to 3 would give 2 to 1, so nothing is cut out and the shape is filled
    // whole.
    if (inner.right >= inner.left && inner.bottom >= inner.top)
        rounded_rectangle_path(inner, std::max(radius - width, 0.0));
    // Both rectangles run the same way round, so the winding rule would fill the middle too;
    // even-odd leaves it empty.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    set_colour(cr, colour);
    cairo_fill(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
}

void CairoCanvas::fill_ellipse(const Box& box, Colour colour) {
    cairo_t* cr = context_.get();
    const double width = box.right + 1 - box.left;
    const double height = box.bottom + 1 - box.top;
    cairo_new_path(cr);
    cairo_save(cr);
    cairo_translate(cr, box.left + width / 2, box.top + height / 2);
    cairo_scale(cr, width / 2, height / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
    // Only the transformation is undone; the path keeps the ellipse already placed in it.
    cairo_restore(cr);
    set_colour(cr, colour);
    cairo_fill(cr);
}

// Points name pixels, so the line runs through their centres; square ends reach the end pixels' edges.
void CairoCanvas::polyline(std::initializer_list<Point> points, double width, Colour colour) {
    cairo_t* cr = context_.get();
    cairo_new_path(cr);
    // With no current point after cairo_new_path, the first cairo_line_to only sets the start.
    for (const Point& point : points) cairo_line_to(cr, point.x + 0.5, point.y + 0.5);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    set_colour(cr, colour);
    cairo_stroke(cr);
}

Pixels CairoCanvas::pixels() const {
    // Drawing that cairo still holds back must reach the memory before it is read.
    cairo_surface_flush(surface_.get());
    const unsigned char* data = cairo_image_surface_get_data(surface_.get());
    const int stride = cairo_image_surface_get_stride(surface_.get());
    Pixels made{width_, height_, 4, std::vector<std::uint8_t>(static_cast<std::size_t>(width_) * height_ * 4)};
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            // cairo keeps a pixel as one native 32-bit word: alpha, red, green, blue from the top.
            std::uint32_t word;
            // Rows are stride bytes apart, which may be more than width times 4.
            std::memcpy(&word, data + static_cast<std::size_t>(y) * stride + x * 4, 4);
            std::uint8_t* out = made.at(x, y);
            // The word 0x80402010 comes out as the bytes 40, 20, 10, 80 in hexadecimal.
            out[0] = static_cast<std::uint8_t>(word >> 16);
            out[1] = static_cast<std::uint8_t>(word >> 8);
            out[2] = static_cast<std::uint8_t>(word);
            out[3] = static_cast<std::uint8_t>(word >> 24);
        }
    return made;
}

void CairoCanvas::set_pixels(const Pixels& pixels) {
    // The loop below reads four bytes for every pixel of the canvas, so the size and channels must
    // match exactly.
    if (pixels.width != width_ || pixels.height != height_ || pixels.channels != 4)
        throw Error("A picture of another size cannot replace the drawing.");
    cairo_surface_flush(surface_.get());
    unsigned char* data = cairo_image_surface_get_data(surface_.get());
    const int stride = cairo_image_surface_get_stride(surface_.get());
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            const std::uint8_t* in = pixels.at(x, y);
            const std::uint32_t word = std::uint32_t{in[3]} << 24 | std::uint32_t{in[0]} << 16 |
                                       std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]};
            std::memcpy(data + static_cast<std::size_t>(y) * stride + x * 4, &word, 4);
        }
    // Tells cairo that the memory changed behind its back, so later drawing does not use stale
    // contents.
    cairo_surface_mark_dirty(surface_.get());
}

}  // namespace ky::window_theme
