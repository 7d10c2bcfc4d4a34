#pragma once
// What the real web view has painted, as pixels: a snapshot of its visible region taken by
// WebKitGTK itself, and the colour of an element's box in it, for the tests whose fault is a
// picture (the wrong photo, a photo cut). The page's boxes are in CSS pixels; the snapshot is taken
// at the view's scale factor.

#include <cairo.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/gtk_main_loop.h"
#include "platform/web_view_window.h"

namespace ky::webdesk::testing {

using Rgb = std::array<int, 3>;

struct ViewPixels {
    int width = 0;
    int height = 0;
    double scale = 1;                 // snapshot pixels per CSS pixel
    std::vector<std::uint32_t> argb;  // cairo's ARGB32, row after row

    // The mean colour of the square of `radius` CSS pixels around (x, y).
    Rgb around(double x, double y, int radius = 3) const {
        long sum[3] = {0, 0, 0};
        long count = 0;
        const int cx = static_cast<int>(x * scale);
        const int cy = static_cast<int>(y * scale);
        const int r = static_cast<int>(radius * scale);
        for (int py = cy - r; py <= cy + r; ++py) {
            for (int px = cx - r; px <= cx + r; ++px) {
                if (px < 0 || py < 0 || px >= width || py >= height) continue;
                const std::uint32_t pixel = argb[static_cast<std::size_t>(py) * width + px];
                sum[0] += (pixel >> 16) & 0xFF;
                sum[1] += (pixel >> 8) & 0xFF;
                sum[2] += pixel & 0xFF;
                ++count;
            }
        }
        if (count == 0) throw Error("The point lies outside the snapshot.");
        return {static_cast<int>(sum[0] / count), static_cast<int>(sum[1] / count),
                static_cast<int>(sum[2] / count)};
    }
};

// Whether two colours are alike within `slack` on every channel (JPEG moves plain colours a little).
inline bool alike(const Rgb& a, const Rgb& b, int slack = 40) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > slack) return false;
    return true;
}

inline std::string rgb_text(const Rgb& c) {
    return "rgb(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ")";
}

// A snapshot of what the window's web view shows now. Any thread but the GTK one.
inline ViewPixels view_pixels(const std::shared_ptr<platform::WebViewWindow>& window) {
    auto taken = std::make_shared<ViewPixels>();
    window->loop()->invoke_async([window, taken](platform::GtkMainLoop::Done done) {
        WebKitWebView* view = window->web_view();
        if (!view) throw Error("The window is gone.");
        struct Call {
            platform::GtkMainLoop::Done done;
            std::shared_ptr<ViewPixels> taken;
            double css_width;
        };
        const double css_width = gtk_widget_get_allocated_width(GTK_WIDGET(view));
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* outcome, gpointer data) {
                std::unique_ptr<Call> call(static_cast<Call*>(data));
                GError* error = nullptr;
                cairo_surface_t* surface =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), outcome, &error);
                if (!surface) {
                    const std::string reason = error ? error->message : "unknown";
                    g_clear_error(&error);
                    call->done(std::make_exception_ptr(Error("No snapshot of the web view: " + reason)));
                    return;
                }
                cairo_surface_flush(surface);
                ViewPixels& pixels = *call->taken;
                pixels.width = cairo_image_surface_get_width(surface);
                pixels.height = cairo_image_surface_get_height(surface);
                pixels.scale = call->css_width > 0 ? pixels.width / call->css_width : 1;
                const int stride = cairo_image_surface_get_stride(surface);
                const unsigned char* data_start = cairo_image_surface_get_data(surface);
                pixels.argb.resize(static_cast<std::size_t>(pixels.width) * pixels.height);
                for (int y = 0; y < pixels.height; ++y)
                    std::memcpy(&pixels.argb[static_cast<std::size_t>(y) * pixels.width],
                                data_start + y * stride, static_cast<std::size_t>(pixels.width) * 4);
                cairo_surface_destroy(surface);
                call->done(nullptr);
            },
            new Call{std::move(done), taken, css_width});
    });
    return *taken;
}

}  // namespace ky::webdesk::testing
