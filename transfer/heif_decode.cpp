#include "transfer/heif_decode.h"

#include <fcntl.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/unique_fd.h"

namespace ky::pull_engine {
namespace {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using Context = std::unique_ptr<heif_context, Deleter<heif_context_free>>;
using Handle = std::unique_ptr<heif_image_handle, Deleter<heif_image_handle_release>>;
using Image = std::unique_ptr<heif_image, Deleter<heif_image_release>>;
using DecodingOptions = std::unique_ptr<heif_decoding_options, Deleter<heif_decoding_options_free>>;

// libheif's messages may hold line breaks (one ends with one, after the file position it names).
// The reason becomes one line of the log and one cell of the receipt, so its lines are joined
// with a space and other control characters become spaces too.
std::string one_line(std::string_view text) {
    std::string joined;
    bool gap = false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == ' ') {
            gap = true;
            continue;
        }
        if (gap && !joined.empty()) joined += ' ';
        gap = false;
        joined += c;
    }
    return joined;
}

void check(heif_error error, const char* call) {
    if (error.code == heif_error_Ok) return;
    const std::string message = error.message ? one_line(error.message) : std::string();
    throw HeifUnreadable((message.empty() ? std::string(call) : message) + " (" + call + ")");
}

std::uint32_t read_u32(const unsigned char* p, bool little) {
    return little ? p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24
                  : static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
std::uint16_t read_u16(const unsigned char* p, bool little) {
    return static_cast<std::uint16_t>(little ? p[0] | p[1] << 8 : p[0] << 8 | p[1]);
}

std::string read_exif(const heif_image_handle* handle) {
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1) return {};
    const std::size_t size = heif_image_handle_get_metadata_size(handle, id);
    if (size == 0) return {};
    std::string block(size, '\0');
    check(heif_image_handle_get_metadata(handle, id, block.data()), "heif_image_handle_get_metadata");
    return exif_tiff_from_heif_block(block);
}

std::string read_icc(const heif_image_handle* handle) {
    const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    if (size == 0) return {};
    std::string icc(size, '\0');
    check(heif_image_handle_get_raw_color_profile(handle, icc.data()), "heif_image_handle_get_raw_color_profile");
    return icc;
}

// The whole file, read through a close-on-exec descriptor of our own. libheif's reading of a path
// opens the file without close-on-exec: a device worker started meanwhile would keep it open for
// its whole session, and with it the space of an original removed after converting.
std::vector<std::uint8_t> read_source(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw OsError::from_errno("Cannot open " + path.string());
    constexpr std::size_t STEP = 1 << 20;
    struct stat info {};
    std::vector<std::uint8_t> bytes;
    // One more byte than the file's size, so that the read that finds the end needs no growing.
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) bytes.resize(filled + STEP);
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno("Cannot read " + path.string());
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace

std::string exif_tiff_from_heif_block(const std::string& block) {
    if (block.size() < 4) return {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
    const std::size_t offset = read_u32(bytes, false);
    if (offset > block.size() - 4) return {};
    std::string tiff = block.substr(4 + offset);
    // Some writers count the offset to "Exif\0\0" rather than past it.
    if (tiff.compare(0, 6, std::string("Exif\0\0", 6)) == 0) tiff.erase(0, 6);
    return tiff;
}

void reset_exif_orientation(std::string& tiff) {
    if (tiff.size() < 8) return;
    auto* bytes = reinterpret_cast<unsigned char*>(tiff.data());
    bool little;
    if (std::memcmp(bytes, "II*\0", 4) == 0) little = true;
    else if (std::memcmp(bytes, "MM\0*", 4) == 0) little = false;
    else return;
    const std::size_t ifd0 = read_u32(bytes + 4, little);
    if (ifd0 > tiff.size() || tiff.size() - ifd0 < 2) return;
    const std::size_t count = read_u16(bytes + ifd0, little);
    if ((tiff.size() - ifd0 - 2) / 12 < count) return;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char* entry = bytes + ifd0 + 2 + 12 * i;
        if (read_u16(entry, little) != 0x0112) continue;
        // SHORT, one value: stored left-justified in the 4-byte value field.
        if (read_u16(entry + 2, little) != 3 || read_u32(entry + 4, little) != 1) return;
        entry[8] = little ? 1 : 0;
        entry[9] = little ? 0 : 1;
        return;
    }
}

DecodedPhoto decode_heif(const std::filesystem::path& path) {
    // Declared before the context, which reads from it without a copy until it is freed.
    const std::vector<std::uint8_t> source = read_source(path);
    Context context(heif_context_alloc());
    if (!context) throw Error("libheif could not allocate a context");
    check(heif_context_read_from_memory_without_copy(context.get(), source.data(), source.size(), nullptr),
          "heif_context_read_from_memory_without_copy");
    heif_image_handle* raw_handle = nullptr;
    check(heif_context_get_primary_image_handle(context.get(), &raw_handle), "heif_context_get_primary_image_handle");
    Handle handle(raw_handle);

    DecodedPhoto photo;
    photo.width = heif_image_handle_get_width(handle.get());
    photo.height = heif_image_handle_get_height(handle.get());
    photo.exif = read_exif(handle.get());
    photo.icc = read_icc(handle.get());

    DecodingOptions options(heif_decoding_options_alloc());
    if (!options) throw Error("libheif could not allocate decoding options");
    options->ignore_transformations = 0;
    heif_image* raw_image = nullptr;
    check(heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options.get()),
          "heif_decode_image");
    Image image(raw_image);

    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!plane || width <= 0 || height <= 0 || stride < width * 3)
        throw HeifUnreadable("libheif returned no image data");
    photo.pixel_width = width;
    photo.pixel_height = height;
    photo.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        std::memcpy(photo.rgb.data() + static_cast<std::size_t>(y) * width * 3,
                    plane + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(width) * 3);
    return photo;
}

}  // namespace ky::pull_engine
