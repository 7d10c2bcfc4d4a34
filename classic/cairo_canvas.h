#pragma once
// A transparent picture drawn with cairo in the coordinates of the theme's drawings: boxes are
// (left, top, right, bottom) with both corners inside the shape, and points name pixels. Drawing
// is aliased on purpose: the pictures are drawn at a multiple of their size and get their smooth
// edges from the reduction afterwards.

#include <cairo.h>

#include <initializer_list>
#include <memory>

#include "classic/colour.h"
#include "classic/pixels.h"

namespace ky::window_theme {

struct Box {
    double left, top, right, bottom;
};

struct Point {
    double x, y;
};

class CairoCanvas {
public:
    // A width x height picture, every pixel transparent. Throws Error when cairo cannot make it.
    CairoCanvas(int width, int height);

    // The rounded rectangle over `box`, corners of `radius`, filled.
    void fill_rounded_rectangle(const Box& box, double radius, Colour colour);
    // Only its outline, `width` pixels wide inside the box.
    void outline_rounded_rectangle(const Box& box, double radius, double width, Colour colour);
    // The ellipse inside `box`, filled.
    void fill_ellipse(const Box& box, Colour colour);
    // Lines from point to point, `width` pixels wide.
    void polyline(std::initializer_list<Point> points, double width, Colour colour);

    // Every pixel of the picture, premultiplied RGBA (as cairo keeps it), and back.
    Pixels pixels() const;
    void set_pixels(const Pixels& pixels);

private:
    struct SurfaceDelete {
        void operator()(cairo_surface_t* surface) const noexcept { cairo_surface_destroy(surface); }
    };
    struct ContextDelete {
        void operator()(cairo_t* context) const noexcept { cairo_destroy(context); }
    };

    void rounded_rectangle_path(const Box& box, double radius);

    int width_;
    int height_;
    std::unique_ptr<cairo_surface_t, SurfaceDelete> surface_;
    std::unique_ptr<cairo_t, ContextDelete> context_;
};

}  // namespace ky::window_theme
