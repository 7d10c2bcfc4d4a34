#pragma once

#include <filesystem>

namespace ky::bench {

// `thumb_bench --service`: 100 photos of 12 MP, each with two phone thumbnails (about 30 KB and
// 200 KB), served by the simulated phone with `delay_ms` added to every request; ThumbService over
// the real device layer makes every grid thumbnail from the phone thumbnails, then from the photo
// files (a phone without /PhotoData), then every large one, each case in a child process. Prints
// items per second, the time to the first on_ready and the case's peak memory. `inputs` holds
// thumb_bench's pictures (the 12 MP JPEG is served).
struct ServiceBenchOptions {
    int delay_ms = 1;
    int readers = 0;         // 0: the service's own choice
    int encoders = 0;        // 0: the service's own choice
    bool grid_only = false;  // only want(all, SMALL) from the phone thumbnails
};
int run_service_bench(const std::filesystem::path& work, const std::filesystem::path& inputs,
                      const ServiceBenchOptions& options);

// Child mode of one case: prints "<made> <items per second> <first ms>".
int run_service_case(const std::filesystem::path& media, const std::filesystem::path& work, int size,
                     const ServiceBenchOptions& options);

// Child mode: the two phone thumbnails as JPEG files in `folder`.
void make_phone_thumbnails(const std::filesystem::path& folder);

}  // namespace ky::bench
