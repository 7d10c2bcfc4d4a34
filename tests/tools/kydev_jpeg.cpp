/*
 * Makes a preview of one local picture at the requested bound, saves its bytes to a file and
 * reports the dimensions read back from the finished JPEG's own header.
 */
#include "tests/tools/kydev_jpeg.h"

#include <cstdio>
#include <exception>
#include <fstream>

#include "previews/fitted_image.h"
#include "previews/thumbs.h"

namespace kydev {

int run_jpeg(const std::string& file, const std::string& out, int size) {
    try {
        const auto jpeg = ky::thumbs::local_preview(file, size);
        std::ofstream stream(out, std::ios::binary | std::ios::trunc);
        stream.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
        stream.close();
        // Tested after close because buffered bytes may only reach the file then; a failed open
        // also ends up here.
        if (!stream) {
            std::fprintf(stderr, "kydev: cannot write %s\n", out.c_str());
            return 1;
        }
        const auto made = ky::imaging::header_size(jpeg);
        std::printf("jpeg: %dx%d, quality %d, %zu bytes\n", made.width, made.height,
                    ky::thumbs::jpeg_quality(size), jpeg.size());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kydev: %s\n", error.what());
        return 1;
    }
}

}  // namespace kydev
