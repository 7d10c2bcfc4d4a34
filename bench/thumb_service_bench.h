#pragma once

#include <filesystem>

namespace ky::bench {

// `thumb_bench --service`: 100 photos of 12 MP, each with two phone thumbnails (about 20 KB and
// 150 KB), served by the simulated phone with 1 ms added per request; ThumbService over the real
// device layer makes every grid thumbnail from the phone thumbnails, then from the photo files
// (a phone without /PhotoData), then every large one. Prints items per second and the time to
// the first on_ready. `inputs` holds thumb_bench's pictures (the 12 MP JPEG is served).
int run_service_bench(const std::filesystem::path& work, const std::filesystem::path& inputs);

// Child mode: the two phone thumbnails as JPEG files in `folder`.
void make_phone_thumbnails(const std::filesystem::path& folder);

}  // namespace ky::bench
