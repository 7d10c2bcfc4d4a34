/*
 * Drives PreviewRenderer from the test thread while its callback records what arrives on another
 * thread. Requests carry a token, a source picture, bounds and an optional zoom; Deliveries
 * collects the resulting token, picture and ratio and lets a test block until the n-th one.
 * HeldScaling replaces the scaling step with one that pauses, so that newer requests or a stop can
 * be placed in the middle of it. The cases cover size rounding, failed scalings, overtaken
 * requests and stopping.
 */
#include "previews/preview_renderer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "core/event.h"
#include "core/thread.h"
#include "tests/previews/decoded_picture.h"
#include "tests/support/case_name.h"

namespace ky::lightbox {
namespace {

using testing::flat_picture;

// What the callback saw, with a wait for the n-th delivery.
struct Deliveries {
    struct Delivery {
        RenderToken token;
        std::shared_ptr<const imaging::Image> image;
        double ratio;
        // Taken inside the callback, so it names the thread that delivered rather than the one
        // that asked.
        std::string thread;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivery> seen;

    // The callback keeps a pointer to this object, so tests declare Deliveries before the renderer
    // and it is destroyed after it.
    RenderCallback callback() {
        return [this](const RenderToken& token, std::shared_ptr<const imaging::Image> image, double ratio) {
            std::lock_guard lock(mutex);
            seen.push_back({token, std::move(image), ratio, current_thread_name()});
            changed.notify_all();
        };
    }
    // `count` starts at 1. The wait has no time limit, so a delivery that never comes hangs the
    // test. Returns a copy, which stays valid when a later push_back moves the vector's storage.
    Delivery wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return seen.size() >= count; });
        return seen[count - 1];
    }
    std::vector<std::int64_t> sequences() {
        std::lock_guard lock(mutex);
        std::vector<std::int64_t> made;
        for (const auto& delivery : seen) made.push_back(delivery.token.sequence);
        return made;
    }
};

// A scaling that reports which request it serves and then holds until released.
struct HeldScaling {
    Event entered;
    // Set once per test and never cleared: scalings that start afterwards pass straight through.
    Event release;
    std::mutex mutex;
    std::vector<int> widths;

    ScaleFunction function() {
        return [this](const imaging::Image& source, imaging::Size size) {
            {
                // The lock ends with this block, before the wait below, so it is not held while
                // the scaling is paused.
                std::lock_guard lock(mutex);
                widths.push_back(source.width);
            }
            entered.set();
            release.wait();
            return bilinear_scale(source, size);
        };
    }
};

struct SizeCase {
    std::string name;
    int width, height;
    imaging::Size bounds;
    // Without a value the picture is fitted to `bounds`; with one, the zoom is the ratio and
    // `bounds` has no effect.
    std::optional<double> zoom;
    int expected_width, expected_height;
    double expected_ratio;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << c.name;
}

class PreviewRendererSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PreviewRendererSizes, ScalesToTheRoundedSizeAtTheRatio) {
    const SizeCase& c = GetParam();
    Deliveries deliveries;
    PreviewRenderer renderer(deliveries.callback());
    renderer.request({7, 1}, flat_picture(c.width, c.height), c.bounds, c.zoom);
    const auto delivery = deliveries.wait_for(1);
    EXPECT_EQ(delivery.token, (RenderToken{7, 1}));
    EXPECT_EQ(delivery.thread, "preview-resize");
    EXPECT_DOUBLE_EQ(delivery.ratio, c.expected_ratio);
    ASSERT_TRUE(delivery.image);
    EXPECT_EQ(delivery.image->width, c.expected_width);
    EXPECT_EQ(delivery.image->height, c.expected_height);
    EXPECT_EQ(delivery.image->rgb.size(), static_cast<std::size_t>(c.expected_width) * c.expected_height * 3);
}

// A fit takes the smaller side ratio, capped at 1: for 300x900 in 600x450 that is min(2, 0.5) =
// 0.5, giving 150x450. Ties round to even, so 5x7 at 0.5 is 2.5 by 3.5 and becomes 2x4. A side
// that would round to 0, such as 400 * 0.0001 = 0.04, is kept at 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewRendererSizes,
    ::testing::Values(SizeCase{"fit_halves", 1600, 1200, {800, 800}, std::nullopt, 800, 600, 0.5},
                      SizeCase{"fit_never_enlarges", 400, 300, {1000, 1000}, std::nullopt, 400, 300, 1},
                      SizeCase{"zoom_enlarges_whatever_the_bounds", 400, 300, {10, 10}, 2.0, 800, 600, 2},
                      SizeCase{"halves_round_to_even", 5, 7, {1, 1}, 0.5, 2, 4, 0.5},
                      SizeCase{"tiny_ratio_keeps_one_pixel", 400, 300, {1000, 1000}, 0.0001, 1, 1, 0.0001},
                      SizeCase{
                          "tall_fit_uses_the_height", 300, 900, {600, 450}, std::nullopt, 150, 450, 0.5}),
    ky::testing::CaseName());

TEST(PreviewRendererFailures, AFailedScalingIsReportedWithoutAPicture) {
    Deliveries deliveries;
    PreviewRenderer renderer(
        deliveries.callback(),
        [](const imaging::Image&, imaging::Size) -> std::shared_ptr<const imaging::Image> {
            throw std::runtime_error("cannot resample");
        });
    renderer.request({1, 1}, flat_picture(400, 300), {200, 200});
    auto failed = deliveries.wait_for(1);
    EXPECT_FALSE(failed.image);
    // The ratio is reported even without a picture: min(200/400, 200/300) = 0.5.
    EXPECT_DOUBLE_EQ(failed.ratio, 0.5);

    // A source with a zero side fails the same way instead of dividing by zero.
    renderer.request({1, 2}, flat_picture(0, 300), {200, 200}, 1.5);
    failed = deliveries.wait_for(2);
    EXPECT_FALSE(failed.image);
    EXPECT_DOUBLE_EQ(failed.ratio, 1.5);
}

TEST(PreviewRendererSlot, OnlyTheNewestRequestDuringAScalingIsReported) {
    Deliveries deliveries;
    HeldScaling held;
    PreviewRenderer renderer(deliveries.callback(), held.function());
    renderer.request({1, 1}, flat_picture(100, 100), {50, 50});
    // Makes sure the first scaling is under way; otherwise a later request could overtake it
    // before it started, and width 100 would be missing below.
    held.entered.wait();
    renderer.request({1, 2}, flat_picture(200, 100), {50, 50});
    renderer.request({1, 3}, flat_picture(300, 100), {50, 50});
    renderer.request({1, 4}, flat_picture(400, 100), {50, 50});
    held.release.set();
    EXPECT_EQ(deliveries.wait_for(1).token.sequence, 4);
    renderer.stop();
    // `widths` is read below without its mutex, so the thread must have ended first.
    ASSERT_TRUE(renderer.wait_ended(10));
    // The first scaling ran to its end and was dropped; the two overtaken requests never ran.
    EXPECT_EQ(deliveries.sequences(), std::vector<std::int64_t>{4});
    EXPECT_EQ(held.widths, (std::vector<int>{100, 400}));
}

TEST(PreviewRendererSlot, StopDuringAScalingReportsNothingAndEndsTheThread) {
    Deliveries deliveries;
    HeldScaling held;
    PreviewRenderer renderer(deliveries.callback(), held.function());
    renderer.request({1, 1}, flat_picture(100, 100), {50, 50});
    held.entered.wait();
    renderer.stop();
    // Released only after the stop, so the scaling finishes with the stop already made; without
    // the release the thread could not end.
    held.release.set();
    ASSERT_TRUE(renderer.wait_ended(10));
    renderer.request({1, 2}, flat_picture(100, 100), {50, 50});
    EXPECT_TRUE(deliveries.sequences().empty());
}

TEST(PreviewRendererSlot, StopBeforeAnyRequestStartsNoThread) {
    Deliveries deliveries;
    PreviewRenderer renderer(deliveries.callback());
    renderer.stop();
    // A request made after the stop must not start the thread either.
    renderer.request({1, 1}, flat_picture(10, 10), {5, 5});
    EXPECT_FALSE(renderer.started());
    EXPECT_TRUE(deliveries.sequences().empty());
}

}  // namespace
}  // namespace ky::lightbox
