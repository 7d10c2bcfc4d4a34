/*
 * Synthesises pictures with libvips, encodes them in memory and writes to a folder those it does
 * not hold yet. A builder starts from the pixels of photo_like and ends in an encoder call, whose
 * blob save writes and releases. The file names stand both in the table of thumb_inputs and in the
 * calls of make; the two must agree, or a reader of the table looks for a file that was never
 * made.
 */
#include "bench/thumb_inputs.h"

#include <vips/vips8>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "previews/vips_runtime.h"

namespace ky::bench {

namespace {

using vips::VImage;

// Colour fields a sixteenth of the size, enlarged smoothly, plus grain at full size.
VImage photo_like(int width, int height, int bands) {
    std::vector<VImage> fields, grain;
    for (int band = 0; band < bands; ++band) {
        fields.push_back(
            VImage::gaussnoise(width / 16 + 1, height / 16 + 1,
                               VImage::option()->set("mean", 110.0 + 20 * band)->set("sigma", 45.0)));
        grain.push_back(
            VImage::gaussnoise(width, height, VImage::option()->set("mean", 0.0)->set("sigma", 7.0)));
    }
    // The + 1 above leaves enough to crop when a side is no multiple of 16: 2532 / 16 + 1 = 159
    // rows grow to 2544, while 158 would give 2528, four too few.
    VImage smooth = VImage::bandjoin(fields).resize(16.0, VImage::option()->set("kernel", VIPS_KERNEL_CUBIC));
    smooth = smooth.crop(0, 0, width, height);
    return (smooth + VImage::bandjoin(grain))
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Takes over the caller's reference to the blob and drops it before the stream is checked, so the
// throw does not leak it.
void save(const std::filesystem::path& path, VipsBlob* blob) {
    std::size_t length = 0;
    const void* data = vips_blob_get(blob, &length);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
    vips_area_unref(VIPS_AREA(blob));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

const std::vector<ThumbInput>& thumb_inputs() {
    static const std::vector<ThumbInput> inputs = {
        {"12mp-orientation6.jpg", "12 MP JPEG 4032x3024, EXIF orientation 6"},
        {"48mp.jpg", "48 MP JPEG 8064x6048"},
        {"12mp.heic", "12 MP HEIC 4032x3024"},
        {"screenshot-alpha.png", "PNG 1170x2532 with alpha"},
    };
    return inputs;
}

void make_thumb_inputs(const std::filesystem::path& folder) {
    imaging::init();
    std::filesystem::create_directories(folder);
    // `build` runs only when the file is missing. An interrupted run leaves a .tmp, which the next
    // run overwrites, and no half-written picture under the final name.
    const auto make = [&](const std::string& name, auto build) {
        const auto path = folder / name;
        if (std::filesystem::exists(path)) return;
        std::fprintf(stderr, "making %s\n", name.c_str());
        const auto temporary = folder / (name + ".tmp");
        save(temporary, build());
        std::filesystem::rename(temporary, path);
    };
    make("12mp-orientation6.jpg", [] {
        VImage image = photo_like(4032, 3024, 3).copy();
        image.set(VIPS_META_ORIENTATION, 6);
        return image.jpegsave_buffer(VImage::option()->set("Q", 92));
    });
    make("48mp.jpg",
         [] { return photo_like(8064, 6048, 3).jpegsave_buffer(VImage::option()->set("Q", 92)); });
    make("12mp.heic", [] {
        return photo_like(4032, 3024, 3).heifsave_buffer(VImage::option()->set("Q", 60)->set("effort", 0));
    });
    make("screenshot-alpha.png", [] {
        VImage rgb = photo_like(1170, 2532, 3);
        // Opaque, but for a transparent band at the top (the status bar of a cut-out screenshot).
        VImage alpha = (VImage::black(1170, 2532) + 255).cast(VIPS_FORMAT_UCHAR).copy_memory();
        // Drawing changes the pixels in place, hence the copy_memory above. Rows 0 to 299 become
        // 0, the other 2232 stay 255.
        alpha.draw_rect({0}, 0, 0, 1170, 300, VImage::option()->set("fill", true));
        return rgb.bandjoin(alpha)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .pngsave_buffer();
    });
}

}  // namespace ky::bench
