#include "transfer/heic_to_jpeg.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/error.h"
#include "transfer/engine_constants.h"
#include "transfer/heif_decode.h"
#include "transfer/jpeg_codec.h"
#include "transfer/local_paths.h"
#include "transfer/publish.h"
#include "transfer/temp_output.h"

namespace fs = std::filesystem;

namespace ky::pull_engine {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

bool is_heif_name(const fs::path& path) {
    std::string name = path.string();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name.ends_with(".heic") || name.ends_with(".heif");
}

// Encodes the photo into the temporary file, syncs it, and checks that it decodes in full to the
// size the source reported.
void write_verified_jpeg(const fs::path& src_path, TempOutput& output) {
    const DecodedPhoto photo = decode_heif(src_path);
    JpegSettings settings;
    settings.icc = photo.icc;
    settings.exif = photo.exif;
    // The decoder hands us the pixels already upright; a tag saying otherwise would make every
    // viewer turn the photo a second time.
    reset_exif_orientation(settings.exif);
    output.write(encode_jpeg(photo.rgb.data(), photo.pixel_width, photo.pixel_height, settings));
    output.sync_and_close();

    const int fd = ::open(output.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OsError::from_errno("Cannot open " + output.path());
    std::unique_ptr<std::FILE, FileCloser> in(::fdopen(fd, "rb"));
    if (!in) {
        const OsError error = OsError::from_errno("Cannot open " + output.path());
        ::close(fd);
        throw error;
    }
    const auto [width, height] = decode_jpeg_fully(in.get());
    if (width != photo.width || height != photo.height)
        throw OsError(EIO, "JPEG verification failed: image dimensions changed.");
}

}  // namespace

std::optional<fs::path> _maybe_convert_heic_to_jpeg(const fs::path& src_path, const LogCallback& log_callback,
                                                    bool delete_original, const fs::path& output_path) {
    if (!is_heif_name(src_path)) return std::nullopt;
    if (!_HEIC_OK) throw Error("HEIC conversion is unavailable. Turn off JPEG conversion or reinstall Kestrelyn.");

    fs::path final_path = output_path;
    if (final_path.empty()) {
        fs::path beside = src_path;
        beside.replace_extension(".jpg");
        final_path = _dedupe_path(beside.string());
    }

    TempOutput output(final_path.parent_path().string());
    try {
        write_verified_jpeg(src_path, output);
        if (entry_exists(final_path.string()))
            throw OsError(EEXIST, "The JPEG output already exists: " + final_path.string());
        _publish_file(output.path(), final_path.string());
    } catch (...) {
        // The first failure is what the caller needs; a failed clean-up is not worth replacing it.
        output.close();
        ::unlink(output.path().c_str());
        throw;
    }

    if (delete_original && ::unlink(src_path.c_str()) != 0)
        throw OsError::from_errno("Cannot remove " + src_path.string());
    _safe(log_callback, "Created JPEG: " + final_path.filename().string());
    return final_path;
}

}  // namespace ky::pull_engine
