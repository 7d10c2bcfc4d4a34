#include "transfer/jpeg_codec.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <csetjmp>
#include <cstdlib>
#include <jpeglib.h>

#include "core/error.h"

namespace ky::pull_engine {
namespace {

// libjpeg reports errors through a callback that must not return; it jumps back to the call
// site, which turns the message into an exception outside libjpeg's C frames.
struct ErrorManager {
    jpeg_error_mgr base{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    bool warnings_fail = false;
};

[[noreturn]] void on_error(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    std::longjmp(manager->jump, 1);
}

void on_message(j_common_ptr info, int level) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    if (level < 0 && manager->warnings_fail) on_error(info);
}

ErrorManager* install(ErrorManager& manager, jpeg_common_struct& info, bool warnings_fail) {
    info.err = jpeg_std_error(&manager.base);
    manager.base.error_exit = on_error;
    manager.base.emit_message = on_message;
    manager.warnings_fail = warnings_fail;
    return &manager;
}

constexpr unsigned MAX_MARKER_BYTES = 65533;

}  // namespace

std::string encode_jpeg(const std::uint8_t* rgb, int width, int height, const JpegSettings& settings) {
    const std::string exif_segment = settings.exif.empty() ? std::string() : std::string("Exif\0\0", 6) + settings.exif;
    if (exif_segment.size() > MAX_MARKER_BYTES) throw Error("EXIF data is too long");

    jpeg_compress_struct info{};
    ErrorManager manager;
    // libjpeg allocates this buffer and replaces it as it grows, handing the final one back only
    // when it finishes. After an error it may point at freed memory, so it is not freed then: a
    // failure here (with the pixels already in memory) is as good as unreachable.
    unsigned char* buffer = nullptr;
    unsigned long buffer_size = 0;
    install(manager, *reinterpret_cast<jpeg_common_struct*>(&info), false);
    if (setjmp(manager.jump)) {
        jpeg_destroy_compress(&info);
        throw Error(std::string("JPEG encoding failed: ") + manager.message);
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &buffer_size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, settings.quality, TRUE);
    info.optimize_coding = settings.optimize ? TRUE : FALSE;
    jpeg_start_compress(&info, TRUE);
    if (!exif_segment.empty())
        jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif_segment.data()),
                          static_cast<unsigned>(exif_segment.size()));
    if (!settings.icc.empty())
        jpeg_write_icc_profile(&info, reinterpret_cast<const JOCTET*>(settings.icc.data()),
                               static_cast<unsigned>(settings.icc.size()));
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb + info.next_scanline * row_bytes);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string encoded(reinterpret_cast<const char*>(buffer), buffer_size);
    std::free(buffer);
    return encoded;
}

std::pair<int, int> decode_jpeg_fully(std::FILE* in) {
    jpeg_decompress_struct info{};
    ErrorManager manager;
    install(manager, *reinterpret_cast<jpeg_common_struct*>(&info), true);
    if (setjmp(manager.jump)) {
        jpeg_destroy_decompress(&info);
        throw Error(std::string("JPEG verification failed: ") + manager.message);
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, in);
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    // Allocated by libjpeg's own pool, so a jump out of it leaks nothing.
    JSAMPARRAY rows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                info.output_width * info.output_components, 1);
    while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, rows, 1);
    jpeg_finish_decompress(&info);
    const std::pair<int, int> size{static_cast<int>(info.image_width), static_cast<int>(info.image_height)};
    jpeg_destroy_decompress(&info);
    return size;
}

}  // namespace ky::pull_engine
