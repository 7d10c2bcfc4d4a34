/*
 * Resizes packed 8-bit pixel rows through libvips and returns the new rows as a vector. The input
 * is checked, wrapped as an image without copying, and sent through resize, edge correction and
 * cast; the pixels are computed when the result is written to memory. Errors from libvips leave as
 * ImageError.
 */
#include "previews/resample.h"

#include <vips/vips8>

#include <string>

#include "previews/vips_runtime.h"

namespace ky::imaging {

std::vector<std::uint8_t> resample(std::span<const std::uint8_t> pixels, int width, int height, int channels,
                                   int new_width, int new_height, Filter filter) {
    // The byte count must match exactly, since libvips reads the wrapped rows by these dimensions.
    // The cast comes first so that the product is formed in size_t, where int could overflow.
    if (width <= 0 || height <= 0 || new_width <= 0 || new_height <= 0 || (channels != 3 && channels != 4) ||
        pixels.size() != static_cast<std::size_t>(width) * height * channels)
        throw ImageError("A picture of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels cannot be resampled from " + std::to_string(pixels.size()) + " bytes.");
    init();
    try {
        // The rows are only read; libvips's interface is not const-qualified.
        vips::VImage source = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(pixels.data()), pixels.size(),
                                                            width, height, channels, VIPS_FORMAT_UCHAR);
        // Marked as plain colour channels: no alpha handling of libvips's own, every band alike.
        source = source.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_MULTIBAND));
        // Each side has its own scale: 400 x 300 to 100 x 150 gives 0.25 across and a vscale of
        // 0.5 down.
        vips::VImage resized = source.resize(static_cast<double>(new_width) / width,
                                             vips::VImage::option()
                                                 ->set("vscale", static_cast<double>(new_height) / height)
                                                 ->set("kernel", filter == Filter::bilinear ? VIPS_KERNEL_LINEAR
                                                                                       : VIPS_KERNEL_LANCZOS3));
        // The scale's rounding may miss the exact size by a pixel: the edge is repeated or cut.
        if (resized.width() != new_width || resized.height() != new_height)
            resized = resized.embed(0, 0, new_width, new_height,
                                    vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
        // One byte per band again, so that the buffer holds new_width * new_height * channels
        // bytes.
        resized = resized.cast(VIPS_FORMAT_UCHAR);
        std::size_t size = 0;
        void* memory = resized.write_to_memory(&size);
        std::vector<std::uint8_t> made(static_cast<std::uint8_t*>(memory), static_cast<std::uint8_t*>(memory) + size);
        g_free(memory);
        return made;
    } catch (const vips::VError& error) {
        throw ImageError("A picture could not be resampled: " + std::string(error.what()));
    }
}

}  // namespace ky::imaging
