/*
 * Turns PNG or JPEG bytes into packed RGBA rows that fit a box. The format is sniffed and the
 * pixel count from the header checked before the pixels are decoded; the image is then brought to
 * four 8-bit bands, reduced if needed, computed into memory and copied out. libvips works lazily,
 * so damage in the pixel data shows up only when the image is computed, still inside the same try
 * block.
 */
#include "previews/rgba_picture.h"

#include <vips/vips8>

#include <cstring>
#include <string>

#include "previews/file_bytes.h"
#include "previews/image_format.h"
#include "previews/vips_runtime.h"

namespace ky::imaging {
namespace {

using vips::VImage;

// Gives up only our reference; libvips frees the blob when the last one is gone.
struct BlobUnref {
    void operator()(VipsBlob* blob) const { vips_area_unref(VIPS_AREA(blob)); }
};
using BlobRef = std::unique_ptr<VipsBlob, BlobUnref>;

VImage open(VipsBlob* blob, ImageFormat format) {
    // Without this a cut-off file could decode with its missing part filled in instead of raising
    // an error.
    auto options = VImage::option()->set("fail_on", static_cast<int>(VIPS_FAIL_ON_TRUNCATED));
    if (format == ImageFormat::PNG) return VImage::pngload_buffer(blob, options);
    return VImage::jpegload_buffer(blob, options);
}

// Four 8-bit sRGB bands, an opaque alpha added where the picture has none.
VImage to_rgba8(VImage image) {
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    // 255 is opaque only in 8 bits, so this follows the cast. A greyscale picture has become three
    // bands by now and gets its fourth here.
    if (!image.has_alpha()) image = image.bandjoin_const({255.0});
    if (image.bands() > 4) image = image.extract_band(0, VImage::option()->set("n", 4));
    return image;
}

}  // namespace

std::shared_ptr<const RgbaImage> load_rgba_fitted(std::span<const std::uint8_t> data, Size box,
                                                  std::uint64_t max_pixels) {
    init();
    const auto format = sniff_format(data);
    if (!format || (*format != ImageFormat::PNG && *format != ImageFormat::JPEG))
        throw ImageError("cannot identify image data: not a PNG or JPEG picture");
    // No copy and no free function: the blob borrows the caller's bytes, which must stay valid
    // until the pixels are computed below.
    const BlobRef blob(vips_blob_new(nullptr, data.data(), data.size()));
    try {
        VImage image = open(blob.get(), *format);
        const auto pixels = static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height());
        // A picture of exactly max_pixels still passes.
        if (pixels > max_pixels)
            throw ImageError("Image size (" + std::to_string(pixels) + " pixels) exceeds limit of " +
                             std::to_string(max_pixels) + " pixels, could be decompression bomb DOS attack.");
        image = to_rgba8(image);
        const Size target = fit_within(image.width(), image.height(), box.width, box.height);
        if (target.width != image.width() || target.height != image.height()) {
            // Premultiplying yields floating-point bands, hence the cast back to bytes at the end.
            image = image.premultiply()
                        .resize(static_cast<double>(target.width) / image.width(),
                                VImage::option()
                                    ->set("vscale", static_cast<double>(target.height) / image.height())
                                    ->set("kernel", static_cast<int>(VIPS_KERNEL_LANCZOS3)))
                        .unpremultiply()
                        .cast(VIPS_FORMAT_UCHAR);
        }
        // Runs the whole pipeline once, so that the checks and the copy below work on finished
        // pixels.
        image = image.copy_memory();
        // No edge is repeated or cut here: a result even one pixel off the target is refused.
        if (image.width() != target.width || image.height() != target.height || image.bands() != 4)
            throw ImageError("the picture came out " + std::to_string(image.width()) + "x" +
                             std::to_string(image.height()) + " instead of " + std::to_string(target.width) + "x" +
                             std::to_string(target.height));
        auto result = std::make_shared<RgbaImage>();
        result->width = image.width();
        result->height = image.height();
        std::size_t size = 0;
        void* bytes = image.write_to_memory(&size);
        if (!bytes) throw vips::VError();
        // Owned at once, so that the buffer is freed even if the resize below throws.
        std::unique_ptr<void, decltype(&g_free)> owned(bytes, g_free);
        result->rgba.resize(size);
        std::memcpy(result->rgba.data(), bytes, size);
        if (size != static_cast<std::size_t>(result->width) * result->height * 4)
            throw ImageError("unexpected decoded picture size");
        return result;
    } catch (const vips::VError&) {
        throw ImageError(take_vips_error("cannot decode picture"));
    }
}

std::shared_ptr<const RgbaImage> load_rgba_file(const std::filesystem::path& path, Size box) {
    // Read outside the try block, so a file that cannot be read keeps its own error type; only
    // decoding errors get the path put in front.
    const std::vector<std::uint8_t> data = read_file_start(path);
    try {
        return load_rgba_fitted(data, box);
    } catch (const ImageError& error) {
        throw ImageError(path.string() + ": " + error.what());
    }
}

}  // namespace ky::imaging
