#include "previews/vips_runtime.h"

#include <vips/vips.h>

#include <mutex>

#include "core/log.h"

namespace ky::imaging {

namespace {

std::once_flag started;

void start() {
    if (VIPS_INIT("kestrelyn") != 0) throw ImageError(take_vips_error("libvips could not start"));
    // Only our own named loaders are ever called, but nothing that libvips itself counts as
    // unsafe for outside data may run even by accident.
    vips_block_untrusted_set(TRUE);
    // Every picture is decoded once; a cache would only hold memory (and open data) longer.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    // One worker thread per call. With several, libvips 8.14 now and then loses the error of a
    // cut-off JPEG raised in one worker and hands back a picture with a grey bottom as if it
    // were whole. The decode itself runs in one thread either way; callers that want more
    // pictures at once run more calls.
    vips_concurrency_set(1);
}

}  // namespace

void init() {
    std::call_once(started, start);
}

void init_at_start() {
    try {
        init();
    } catch (const ImageError&) {
        log_exception(*logger("imaging"), spdlog::level::warn,
                      "libvips could not start; pictures will not be shown", std::current_exception());
    }
}

bool heif_available() {
    init();
    return vips_type_find("VipsOperation", "heifload_buffer") != 0;
}

std::string take_vips_error(const std::string& what) {
    std::string detail = vips_error_buffer();
    vips_error_clear();
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    // Several lines may have piled up (the cause first); they become one sentence.
    for (auto line = detail.find('\n'); line != std::string::npos; line = detail.find('\n', line))
        detail.replace(line, 1, "; ");
    if (detail.empty()) return what;
    return what + ": " + detail;
}

}  // namespace ky::imaging
