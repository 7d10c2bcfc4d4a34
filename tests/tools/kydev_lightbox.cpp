/*
 * Sends one preview request for a local file to the lightbox loader and reports what comes back.
 * The answer arrives through a callback that fills variables shared under a mutex and signals a
 * condition variable, while the calling thread waits up to ten seconds. The loader is then
 * stopped, and the exit status also depends on its worker ending in time.
 */
#include "tests/tools/kydev_lightbox.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "previews/lightbox_loader.h"

namespace kydev {

int run_lightbox(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kydev lightbox FILE\n");
        return 2;
    }
    const std::string file = argv[1];
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error) {
        std::fprintf(stderr, "kydev: %s: %s\n", file.c_str(), error.message().c_str());
        return 1;
    }

    // These shared variables are declared before the loader, so they are destroyed after it; its
    // callback holds references to them.
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    std::shared_ptr<const ky::imaging::Image> image;
    std::optional<std::string> failure;
    ky::lightbox::LightboxLoader loader([&](ky::lightbox::PreviewToken,
                                            std::shared_ptr<const ky::imaging::Image> made,
                                            std::optional<std::string> text) {
        std::lock_guard lock(mutex);
        image = std::move(made);
        failure = std::move(text);
        done = true;
        arrived.notify_all();
    });
    const auto started = std::chrono::steady_clock::now();
    loader.request(1, std::nullopt, "USB", "/DCIM/" + std::filesystem::path(file).filename().string(),
                   static_cast<std::int64_t>(size), file);
    bool answered = false;
    {
        std::unique_lock lock(mutex);
        // The predicate also covers an answer that came before this wait began, whose notification
        // would otherwise be missed.
        answered = arrived.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    int status = 0;
    {
        // Locked again because an answer arriving after the timeout could still write the image or
        // the failure text.
        std::lock_guard lock(mutex);
        if (!answered) {
            std::printf("lightbox: no answer within 10 s\n");
            status = 1;
        } else if (image) {
            std::printf("lightbox: %dx%d in %.2f s\n", image->width, image->height, seconds);
        } else {
            std::printf("lightbox: %s\n", failure.value_or("no picture").c_str());
            status = 1;
        }
    }
    loader.stop();
    if (loader.wait_ended(2)) {
        std::printf("lightbox: worker ended\n");
    } else {
        std::printf("lightbox: worker still running 2 s after stop\n");
        status = 1;
    }
    return status;
}

}  // namespace kydev
