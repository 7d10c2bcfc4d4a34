#pragma once
// PreviewRenderer: scales the photo preview window's decoded picture to the size it is shown at
// (fitted into the visible area and never enlarged, or at an explicit zoom) on its worker thread
// "preview-resize". Only the newest request is served; a result overtaken by a newer request is
// thrown away.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "previews/fitted_image.h"

namespace ky::lightbox {

// The owner's opaque value, handed back unchanged: the preview window's own token and the
// sequence number of its render.
struct RenderToken {
    std::int64_t window = 0;
    std::int64_t sequence = 0;
    bool operator==(const RenderToken&) const = default;
};

// Called on "preview-resize" without any lock, once for each request that is still the newest
// when its scaling ends: the scaled picture, or null when the scaling failed, and the ratio that
// was applied or tried. It must not throw (the owner only posts the values to its window).
using RenderCallback =
    std::function<void(const RenderToken& token, std::shared_ptr<const imaging::Image> image, double ratio)>;

// The ratio a picture is shown at: the zoom itself when there is one, else the smallest of 1,
// bounds width / width and bounds height / height (a picture that fits is never enlarged).
double render_ratio(const imaging::Size& image, const imaging::Size& bounds, std::optional<double> zoom);

// Scales a picture to exactly the given size; throws on failure.
using ScaleFunction =
    std::function<std::shared_ptr<const imaging::Image>(const imaging::Image& source, imaging::Size size)>;

// Bilinear resampling with the image library.
std::shared_ptr<const imaging::Image> bilinear_scale(const imaging::Image& source, imaging::Size size);

class PreviewRenderer {
  public:
    // `scale` is replaced by tests only, to hold a scaling in progress.
    explicit PreviewRenderer(RenderCallback callback, ScaleFunction scale = bilinear_scale);
    // Stops the worker (it ends at its next check); never waits for it.
    ~PreviewRenderer();
    PreviewRenderer(const PreviewRenderer&) = delete;
    PreviewRenderer& operator=(const PreviewRenderer&) = delete;

    // Replaces the waiting request and wakes the worker, starting it on the first call. `image` is
    // only read. Does nothing after stop().
    void request(const RenderToken& token, std::shared_ptr<const imaging::Image> image, imaging::Size bounds,
                 std::optional<double> zoom = std::nullopt);
    // Terminal: drops the waiting request and wakes the worker, which ends without reporting the
    // scaling it may be running. Does not wait.
    void stop();

    // Whether the worker thread was ever started, and waiting up to `seconds` for it to end.
    bool started() const;
    bool wait_ended(double seconds) const;

  private:
    class Worker;
    std::shared_ptr<Worker> worker_;
};

}  // namespace ky::lightbox
