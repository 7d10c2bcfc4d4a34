#include "transfer/engine_constants.h"

#include <libheif/heif.h>

namespace ky::pull_engine {
namespace {

// libheif registers its decoders (built in, or plug-ins) in heif_init. The registration is kept
// for the whole process, so thumbnails and previews can decode HEIC as well. A library without
// an HEVC decoder leaves conversion off; nothing else depends on it.
bool detect_heif_support() {
    const heif_error status = heif_init(nullptr);
    if (status.code != heif_error_Ok) return false;
    return heif_have_decoder_for_format(heif_compression_HEVC) != 0;
}

}  // namespace

const bool _HEIC_OK = detect_heif_support();

}  // namespace ky::pull_engine
