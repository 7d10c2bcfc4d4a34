/*
 * Makes bounded JPEGs from bytes in memory or from a local file, and reads phone files in pieces.
 * make_jpeg and local_preview derive request and quality from the size in the same way;
 * local_preview also registers HEIF and may ask for the stored thumbnail. _read returns raw bytes
 * and decodes nothing.
 */
#include "previews/thumbs.h"

#include <algorithm>

#include "core/log.h"
#include "previews/file_bytes.h"
#include "previews/fitted_image.h"
#include "previews/vips_runtime.h"

namespace ky::thumbs {

namespace {

// Made when the module is loaded, as every module's logger is.
[[maybe_unused]] const auto thumbs_log = ky::logger(LOGGER);

imaging::FitRequest request_for(int size) {
    return {.box = {size, size},
            .formats = {imaging::ImageFormat::JPEG, imaging::ImageFormat::PNG, imaging::ImageFormat::HEIF,
                        imaging::ImageFormat::TIFF},
            .max_pixels = MAX_PIXELS,
            .reduction = imaging::JpegReduction::cover_result};
}

}  // namespace

int jpeg_quality(int size) {
    return size <= SMALL ? 82 : 88;
}

Bytes make_jpeg(std::span<const std::uint8_t> data, int size) {
    return imaging::fitted_jpeg(data, request_for(size), jpeg_quality(size));
}

Bytes make_jpeg(std::string_view data, int size) {
    return make_jpeg(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), size);
}

Bytes _read(phone_bridge::AfcConnection& service, const std::string& path, std::int64_t limit) {
    const auto handle = service.fopen(path, "r");
    Bytes data;
    try {
        auto total = static_cast<std::int64_t>(data.size());
        while (total < limit) {
            // With a limit of 2500000 and full reads, the requests are 1048576, 1048576 and 402848
            // bytes.
            const auto chunk = service.fread(handle, std::min(limit - total, READ_CHUNK));
            // An empty chunk means the file ended before the limit; without this the loop would
            // not end.
            if (chunk.empty()) break;
            data.insert(data.end(), chunk.begin(), chunk.end());
            total = static_cast<std::int64_t>(data.size());
        }
    } catch (...) {
        service.fclose(handle);
        throw;
    }
    // Outside the try, so an error from this close cannot reach the handler above and close the
    // handle a second time.
    service.fclose(handle);
    return data;
}

void _register_heif() {
    try {
        imaging::init();
    } catch (const imaging::ImageError&) {
        // Without libvips there is no decoding at all; the decode that needs it fails later.
    }
}

bool heic_ok() {
    try {
        return imaging::heif_available();
    } catch (const imaging::ImageError&) {
        // heif_available() starts libvips first; a failed start counts as no HEIF support.
        return false;
    }
}

Bytes local_preview(const std::filesystem::path& path, int size, StoredThumbnail stored) {
    _register_heif();
    imaging::FitRequest request = request_for(size);
    request.stored_thumbnail = stored == StoredThumbnail::prefer;
    return imaging::fitted_jpeg(imaging::read_file_start(path, static_cast<std::size_t>(_MAX_ORIGINAL)),
                                request, jpeg_quality(size));
}

}  // namespace ky::thumbs
