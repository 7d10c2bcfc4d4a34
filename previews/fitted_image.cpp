#include "previews/fitted_image.h"

#include <vips/vips8>

#include <algorithm>
#include <cstring>
#include <string>

#include "previews/vips_runtime.h"

namespace ky::imaging {

namespace {

using vips::VImage;

// A libvips blob over bytes the caller keeps alive for as long as the decode runs.
struct BlobUnref {
    void operator()(VipsBlob* blob) const { vips_area_unref(VIPS_AREA(blob)); }
};
using BlobRef = std::unique_ptr<VipsBlob, BlobUnref>;

BlobRef wrap(std::span<const std::uint8_t> data) {
    return BlobRef(vips_blob_new(nullptr, data.data(), data.size()));
}

ImageFormat identify(std::span<const std::uint8_t> data, const std::vector<ImageFormat>& accepted) {
    const auto format = sniff_format(data);
    if (!format || std::find(accepted.begin(), accepted.end(), *format) == accepted.end()) {
        throw ImageError("cannot identify image data: not a " + format_list(accepted) + " picture");
    }
    if (*format == ImageFormat::HEIF && !heif_available()) {
        throw ImageError(
            "cannot identify image data: HEIF pictures cannot be decoded here (no HEIF decoder)");
    }
    return *format;
}

// Opens the picture with the loader of its format only; pixels are decoded later, when the
// pipeline is evaluated. A cut-off file fails then instead of coming out grey at the bottom.
VImage open(VipsBlob* blob, ImageFormat format, int jpeg_shrink = 1, bool stored_thumbnail = false) {
    auto options = VImage::option()
                       ->set("fail_on", static_cast<int>(VIPS_FAIL_ON_TRUNCATED))
                       ->set("access", static_cast<int>(VIPS_ACCESS_SEQUENTIAL));
    switch (format) {
        case ImageFormat::JPEG:
            return VImage::jpegload_buffer(blob, options->set("shrink", jpeg_shrink));
        case ImageFormat::PNG:
            return VImage::pngload_buffer(blob, options);
        case ImageFormat::HEIF:
            // With "thumbnail" libvips takes the file's first thumbnail, or the picture itself
            // when it has none.
            return VImage::heifload_buffer(blob, options->set("thumbnail", stored_thumbnail));
        case ImageFormat::TIFF:
            return VImage::tiffload_buffer(blob, options);
    }
    throw ImageError("unknown picture format");
}

// The EXIF orientation libvips read (1 to 8), 1 when there is none. HEIF pictures come out of
// libheif already turned by the file's own rotation; their EXIF tag must not turn them again.
int orientation_of(const VImage& image, ImageFormat format) {
    if (format == ImageFormat::HEIF || image.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
    const int value = image.get_int(VIPS_META_ORIENTATION);
    return value >= 1 && value <= 8 ? value : 1;
}

bool turned_sideways(int orientation) {
    return orientation >= 5;
}

// The JPEG decoder's reduced scale: the largest of 8, 4, 2 at which the upright picture still
// covers `least` (the box or the fitted result), else none. The decoder rounds the reduced sides
// up, so they are never below `least`.
int jpeg_shrink_for(Size upright, Size least) {
    for (int shrink : {8, 4, 2}) {
        if (upright.width >= static_cast<long long>(least.width) * shrink &&
            upright.height >= static_cast<long long>(least.height) * shrink) {
            return shrink;
        }
    }
    return 1;
}

// Three 8-bit sRGB bands: alpha dropped as stored (no compositing), other colour spaces
// converted, 16 bits brought to 8.
VImage to_rgb8(VImage image) {
    if (image.has_alpha()) image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    if (image.bands() == 1) image = image.bandjoin({image, image});
    if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    return image;
}

VImage fit(std::span<const std::uint8_t> data, VipsBlob* blob, const FitRequest& request) {
    const ImageFormat format = identify(data, request.formats);
    VImage image = open(blob, format, 1, request.stored_thumbnail);
    const auto pixels =
        static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height());
    if (pixels > request.max_pixels) {
        throw ImageError("Image size (" + std::to_string(pixels) + " pixels) exceeds limit of " +
                         std::to_string(request.max_pixels) +
                         " pixels, could be decompression bomb DOS attack.");
    }
    const int orientation = orientation_of(image, format);
    const Size stored{image.width(), image.height()};
    const Size upright = turned_sideways(orientation) ? Size{stored.height, stored.width} : stored;
    const Size target = fit_within(upright.width, upright.height, request.box.width, request.box.height);
    const Size stored_target = turned_sideways(orientation) ? Size{target.height, target.width} : target;

    if (format == ImageFormat::JPEG) {
        const Size least = request.reduction == JpegReduction::cover_result ? target : request.box;
        if (const int shrink = jpeg_shrink_for(upright, least); shrink > 1)
            image = open(blob, format, shrink);
    }
    image = to_rgb8(image);
    if (image.width() != stored_target.width || image.height() != stored_target.height) {
        image = image.resize(static_cast<double>(stored_target.width) / image.width(),
                             VImage::option()
                                 ->set("vscale", static_cast<double>(stored_target.height) / image.height())
                                 ->set("kernel", static_cast<int>(VIPS_KERNEL_LANCZOS3)));
    }
    // Turning needs the pixels in any order, so it works on the small result held in memory.
    image = image.copy_memory();
    if (orientation != 1) image = image.autorot();
    if (image.width() != target.width || image.height() != target.height) {
        throw ImageError("the picture came out " + std::to_string(image.width()) + "x" +
                         std::to_string(image.height()) + " instead of " + std::to_string(target.width) +
                         "x" + std::to_string(target.height));
    }
    return image;
}

}  // namespace

std::shared_ptr<const Image> load_fitted(std::span<const std::uint8_t> data, const FitRequest& request) {
    init();
    const BlobRef blob = wrap(data);
    try {
        const VImage image = fit(data, blob.get(), request);
        auto result = std::make_shared<Image>();
        result->width = image.width();
        result->height = image.height();
        result->rgb.resize(static_cast<std::size_t>(result->width) * result->height * 3);
        // fit() leaves the pixels in memory, so this only copies them out.
        std::size_t size = 0;
        void* pixels = image.write_to_memory(&size);
        if (!pixels) throw vips::VError();
        std::unique_ptr<void, decltype(&g_free)> owned(pixels, g_free);
        if (size != result->rgb.size()) throw ImageError("unexpected decoded picture size");
        std::memcpy(result->rgb.data(), pixels, size);
        return result;
    } catch (const vips::VError& error) {
        throw ImageError(take_vips_error("cannot decode picture"));
    }
}

std::vector<std::uint8_t> fitted_jpeg(std::span<const std::uint8_t> data, const FitRequest& request,
                                      int quality) {
    init();
    const BlobRef blob = wrap(data);
    try {
        const VImage image = fit(data, blob.get(), request);
        VipsBlob* jpeg = image.jpegsave_buffer(
            VImage::option()->set("Q", quality)->set("optimize_coding", true)->set("strip", true));
        const BlobRef owned(jpeg);
        std::size_t length = 0;
        const auto* bytes = static_cast<const std::uint8_t*>(vips_blob_get(jpeg, &length));
        return std::vector<std::uint8_t>(bytes, bytes + length);
    } catch (const vips::VError& error) {
        throw ImageError(take_vips_error("cannot make JPEG"));
    }
}

Size header_size(std::span<const std::uint8_t> data) {
    init();
    const BlobRef blob = wrap(data);
    try {
        const VImage image =
            open(blob.get(),
                 identify(data, {ImageFormat::JPEG, ImageFormat::PNG, ImageFormat::HEIF, ImageFormat::TIFF}));
        return {image.width(), image.height()};
    } catch (const vips::VError& error) {
        throw ImageError(take_vips_error("cannot read picture header"));
    }
}

}  // namespace ky::imaging
