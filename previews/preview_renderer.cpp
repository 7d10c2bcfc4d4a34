/*
 * Scales the newest requested picture on a background thread and hands the outcome to a callback.
 * A request becomes a job in the worker's single slot, where a later one overwrites it. The worker
 * computes ratio and pixels without the lock, drops the result if the slot has been filled again
 * meanwhile, and otherwise delivers it. The mutex guards the slot and the stopped flag; a job
 * taken from the slot belongs to the worker thread alone.
 */
#include "previews/preview_renderer.h"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>

#include "previews/resample.h"
#include "previews/single_slot_worker.h"

namespace ky::lightbox {
namespace {

struct RenderJob {
    RenderToken token;
    std::shared_ptr<const imaging::Image> source;
    imaging::Size bounds;
    std::optional<double> zoom;
    std::shared_ptr<const imaging::Image> result{};
    double ratio = 1;
};

}  // namespace

std::shared_ptr<const imaging::Image> bilinear_scale(const imaging::Image& source, imaging::Size size) {
    auto image = std::make_shared<imaging::Image>();
    image->rgb = imaging::resample(std::span<const std::uint8_t>(source.rgb), source.width, source.height, 3,
                                   size.width, size.height, imaging::Filter::bilinear);
    image->width = size.width;
    image->height = size.height;
    return image;
}

// A 4000 x 3000 picture in 1000 x 600 bounds gives min(1, 0.25, 0.2) = 0.2. The picture's sides
// must not be zero; work() checks that before calling.
double render_ratio(const imaging::Size& image, const imaging::Size& bounds, std::optional<double> zoom) {
    if (zoom) return *zoom;
    return std::min({1.0, static_cast<double>(bounds.width) / image.width,
                     static_cast<double>(bounds.height) / image.height});
}

class PreviewRenderer::Worker final : public imaging::SingleSlotWorker<RenderJob> {
  public:
    Worker(RenderCallback callback, ScaleFunction scale)
        : SingleSlotWorker("preview-resize"), callback_(std::move(callback)), scale_(std::move(scale)) {}

    void request(RenderJob job) {
        // The stopped check and the filling of the slot share one lock, so no job can slip in
        // after stop() and no thread starts for a stopped worker.
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        put_locked(std::move(job));
    }

    void stop() {
        std::lock_guard lock(mutex_);
        stop_locked();
    }

  private:
    bool work(RenderJob& job) override {
        // A missing source or one with a zero side cannot be fitted: it is reported as a failed
        // scaling (at the zoom, or 1) rather than dividing by zero.
        if (!job.source || job.source->width <= 0 || job.source->height <= 0) {
            job.ratio = job.zoom.value_or(1.0);
            return true;
        }
        const imaging::Image& source = *job.source;
        // Set before the scaling, so that a failure still reports the ratio that was tried.
        job.ratio = render_ratio({source.width, source.height}, job.bounds, job.zoom);
        // Any failure of the scaling gives no picture; the window shows its resize-failure text.
        try {
            job.result = scale_(source, imaging::scale_size(source.width, source.height, job.ratio));
        } catch (const std::exception&) {
            job.result = nullptr;
        }
        // True even without a picture: false would end the job silently and the owner would not
        // hear of the failure.
        return true;
    }

    // A filled slot means a newer request arrived during the scaling.
    bool still_wanted_locked(RenderJob&) override { return !pending_.has_value(); }

    void deliver(RenderJob& job) override { callback_(job.token, std::move(job.result), job.ratio); }

    const RenderCallback callback_;
    const ScaleFunction scale_;
};

// The worker must be held by a shared_ptr, because its thread takes a reference through
// shared_from_this and may outlive this object.
PreviewRenderer::PreviewRenderer(RenderCallback callback, ScaleFunction scale)
    : worker_(std::make_shared<Worker>(std::move(callback), std::move(scale))) {}

PreviewRenderer::~PreviewRenderer() {
    worker_->stop();
}

void PreviewRenderer::request(const RenderToken& token, std::shared_ptr<const imaging::Image> image,
                              imaging::Size bounds, std::optional<double> zoom) {
    worker_->request(RenderJob{token, std::move(image), bounds, zoom});
}

// A delivery that has already begun is not interrupted, so the callback may still be running when
// this returns.
void PreviewRenderer::stop() {
    worker_->stop();
}

bool PreviewRenderer::started() const {
    return worker_->started();
}

bool PreviewRenderer::wait_ended(double seconds) const {
    return worker_->wait_ended(seconds);
}

}  // namespace ky::lightbox
