/*
 * Draws the header picture and its two lines of text on a Tk canvas, fitted to the canvas width. A
 * scheduled draw measures the canvas, obtains the artwork, crops and scales it, rounds its corners
 * and hands the pixels to a Tk photo. The decoded artwork, current photo, image item and last
 * drawn width are kept in slots on the canvas, so later draws update the existing item instead of
 * stacking new ones.
 */
#include "classic/header_ribbon.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "classic/cairo_canvas.h"
#include "classic/palette.h"
#include "classic/pixels.h"
#include "classic/redraw.h"
#include "core/resource_folder.h"
#include "platform/tk/fonts.h"
#include "platform/tk/photo.h"
#include "platform/tk/widget_slots.h"
#include "previews/file_bytes.h"
#include "previews/fitted_image.h"
#include "previews/resample.h"

namespace ky::window_theme {
namespace {

constexpr std::string_view SOURCE_SLOT = "_ribbon_source";
constexpr std::string_view IMAGE_SLOT = RIBBON_IMAGE_SLOT;
constexpr std::string_view WIDTH_SLOT = "_ribbon_width";
constexpr std::string_view ITEM_SLOT = "_ribbon_item";
constexpr int RIBBON_RADIUS = 12;
// Above the first line of text and below the second.
constexpr int RIBBON_TEXT_MARGIN = 6;

// Both the layout and the text items take their fonts from these two functions; a font changed in
// one place only would make the lines overlap or leave a gap.
tk::Obj first_line_font(tk::Interpreter& interp) { return tk::ui_font(interp, 20, tk::FontWeight::bold); }
tk::Obj second_line_font(tk::Interpreter& interp) { return tk::ui_font(interp, 10); }
// The fallback is one flat colour, so cropping and scaling do not change its look and its size is
// not critical.
constexpr int FALLBACK_WIDTH = 800;
constexpr int FALLBACK_HEIGHT = 200;
// Far more than any header artwork; a larger file is refused before it is decoded.
constexpr std::uint64_t ARTWORK_MAX_PIXELS = 89'478'485;

using Source = std::shared_ptr<const Pixels>;

// The artwork as RGB, or the plain BG picture when no such regular file exists.
Source load_source(const std::filesystem::path& artwork) {
    // With an error code the check does not throw on a file system error; such a path simply takes
    // the fallback.
    std::error_code error;
    if (!std::filesystem::is_regular_file(artwork, error)) {
        const Colour bg = parse_colour(BG);
        auto fallback = std::make_shared<Pixels>(Pixels{FALLBACK_WIDTH, FALLBACK_HEIGHT, 3, {}});
        fallback->bytes.reserve(static_cast<std::size_t>(FALLBACK_WIDTH) * FALLBACK_HEIGHT * 3);
        for (int i = 0; i < FALLBACK_WIDTH * FALLBACK_HEIGHT; ++i)
            fallback->bytes.insert(fallback->bytes.end(), {bg.red, bg.green, bg.blue});
        return fallback;
    }
    const std::vector<std::uint8_t> bytes = imaging::read_file_start(artwork);
    imaging::FitRequest request;
    // A box no picture exceeds: the artwork keeps its own size.
    request.box = {1 << 30, 1 << 30};
    request.formats = {imaging::ImageFormat::PNG};
    request.max_pixels = ARTWORK_MAX_PIXELS;
    const std::shared_ptr<const imaging::Image> image = imaging::load_fitted(bytes, request);
    return std::make_shared<Pixels>(Pixels{image->width, image->height, 3, image->rgb});
}

// The largest centred part of `source` with the aspect width : height, resized to exactly that.
Pixels cover(const Pixels& source, int width, int height) {
    // Compares aspects to decide which side to trim. A 1600 x 400 source for 800 x 80 wants 10 and
    // has 4, so the full width stays, crop_height becomes 160 and top becomes 120. The clamps keep
    // the crop at least one pixel and inside the source after rounding.
    const double wanted = static_cast<double>(width) / height;
    int crop_width = source.width;
    int crop_height = source.height;
    if (static_cast<double>(source.width) / source.height > wanted)
        crop_width = std::clamp(static_cast<int>(std::lround(source.height * wanted)), 1, source.width);
    else
        crop_height = std::clamp(static_cast<int>(std::lround(source.width / wanted)), 1, source.height);
    const int left = (source.width - crop_width) / 2;
    const int top = (source.height - crop_height) / 2;
    std::vector<std::uint8_t> cropped;
    cropped.reserve(static_cast<std::size_t>(crop_width) * crop_height * 3);
    // Copied row by row because resample is given no row stride and so needs the cropped pixels
    // packed together.
    for (int y = top; y < top + crop_height; ++y)
        cropped.insert(cropped.end(), source.at(left, y), source.at(left, y) + static_cast<std::size_t>(crop_width) * 3);
    return Pixels{width, height, 3, imaging::resample(cropped, crop_width, crop_height, 3, width, height)};
}

// The fitted picture with transparent rounded corners: straight RGBA.
Pixels with_rounded_corners(const Pixels& rgb) {
    CairoCanvas mask(rgb.width, rgb.height);
    // Only the alpha of this mask is used below, so its white colour never reaches the ribbon.
    mask.fill_rounded_rectangle({0, 0, rgb.width - 1.0, rgb.height - 1.0}, RIBBON_RADIUS, Colour{255, 255, 255});
    const Pixels shape = mask.pixels();
    Pixels made{rgb.width, rgb.height, 4, std::vector<std::uint8_t>(static_cast<std::size_t>(rgb.width) * rgb.height * 4)};
    for (int y = 0; y < rgb.height; ++y)
        for (int x = 0; x < rgb.width; ++x) {
            const std::uint8_t* in = rgb.at(x, y);
            std::uint8_t* out = made.at(x, y);
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = shape.at(x, y)[3];
        }
    return made;
}

}  // namespace

std::filesystem::path header_artwork_path() { return resource_folder() / "ui_assets" / "pacific-glass-header.png"; }

// Stacks the lines from the measured font heights, so the ribbon grows with the fonts. Line
// heights of 32 and 16 give second_line_y = 6 + 32 = 38 and height = 38 + 16 + 6 = 60.
RibbonLayout ribbon_layout(tk::Interpreter& interp) {
    auto line_height = [&](const tk::Obj& font) {
        return static_cast<int>(interp.call({"font", "metrics", font, "-linespace"}).to_int());
    };
    RibbonLayout layout;
    layout.first_line_y = RIBBON_TEXT_MARGIN;
    layout.second_line_y = layout.first_line_y + line_height(first_line_font(interp));
    layout.height = layout.second_line_y + line_height(second_line_font(interp)) + RIBBON_TEXT_MARGIN;
    return layout;
}

// The draw may run after this call returns, so the canvas path is copied into a string. The
// interpreter is held by reference and must outlive the pending draw.
void schedule_header(tk::Interpreter& interp, std::string_view canvas) {
    schedule_redraw(interp, canvas, [&interp, path = std::string(canvas)] { draw_header(interp, path); },
                    REDRAW_DELAY_MS, RIBBON_MARK);
}

void draw_header(tk::Interpreter& interp, std::string_view canvas) { _draw_header(interp, canvas, header_artwork_path()); }

void _draw_header(tk::Interpreter& interp, std::string_view canvas, const std::filesystem::path& artwork) {
    // Cleared before the early return and before anything below can throw, so neither leaves the
    // mark behind.
    tk::clear_slot(interp, canvas, RIBBON_MARK);
    const tk::Obj path(canvas);
    // Tk reports width 1 for a widget not laid out yet; the minimum keeps the crop and the photo
    // at a usable size.
    const int width =
        std::max(static_cast<int>(interp.call({"winfo", "width", path}).to_int()), RIBBON_MIN_WIDTH);
    if (const int* drawn = tk::slot_value<int>(interp, canvas, WIDTH_SLOT); drawn && *drawn == width) return;

    // The artwork is loaded once for each canvas. After that the kept pixels are used, and a
    // different artwork path has no effect.
    const Source* kept = tk::slot_value<Source>(interp, canvas, SOURCE_SLOT);
    const Source source = kept ? *kept : load_source(artwork);
    if (!kept) tk::set_slot(interp, canvas, SOURCE_SLOT, source);

    const RibbonLayout layout = ribbon_layout(interp);
    const Pixels ribbon = with_rounded_corners(cover(*source, width, layout.height));
    auto photo = std::make_shared<tk::Photo>(tk::Photo::create(interp));
    photo->put_rgba(ribbon.width, ribbon.height, ribbon.bytes);
    // The image on screen stays alive until the item shows the new one.
    std::shared_ptr<tk::Photo> previous;
    if (auto* shown = tk::slot_value<std::shared_ptr<tk::Photo>>(interp, canvas, IMAGE_SLOT)) previous = *shown;
    tk::set_slot(interp, canvas, IMAGE_SLOT, photo);

    // Only the picture changes on later draws. The text positions do not depend on the width, so
    // those items are left as they are.
    if (const std::string* item = tk::slot_value<std::string>(interp, canvas, ITEM_SLOT)) {
        interp.call({path, "itemconfigure", *item, "-image", photo->name()});
    } else {
        // The image is created before the texts because Tk puts newer canvas items on top; the
        // other order would hide the words.
        const std::string item_id =
            interp.call({path, "create", "image", 0, 0, "-anchor", "nw", "-image", photo->name()}).text();
        tk::set_slot(interp, canvas, ITEM_SLOT, item_id);
        interp.call({path, "create", "text", 20, layout.first_line_y, "-anchor", "nw", "-text",
                     "Your photos. Safely on your PC.", "-fill", "#f0f7ff", "-font", first_line_font(interp)});
        interp.call({path, "create", "text", 21, layout.second_line_y, "-anchor", "nw", "-text",
                     "A seamless journey from iPhone to PC.", "-fill", "#aac9e9", "-font", second_line_font(interp)});
    }
    // Recorded last: if a step above throws, the old width stays and the next draw does not take
    // the early return for this one.
    tk::set_slot(interp, canvas, WIDTH_SLOT, width);
}

}  // namespace ky::window_theme
