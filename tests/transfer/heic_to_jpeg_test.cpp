/*
 * Checks the conversion of a HEIC photo into an upright JPEG beside it, and the pieces it rests
 * on: decoding, EXIF handling, JPEG encoding and re-reading, and the option key. Several tests
 * write a HEIC with known colours, rotation and metadata into a temporary folder and convert it;
 * the result is read back through libjpeg directly, not through the project's own codec. Many end
 * by comparing the folder's whole listing, which shows a stray output as well as a missing one.
 * One test feeds the decoder through a named pipe, where the order of opening, writing, closing
 * and joining matters.
 */
#include "transfer/heic_to_jpeg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <csetjmp>
#include <fstream>
#include <jpeglib.h>
#include <optional>
#include <thread>

#include "core/control_characters.h"
#include "core/error.h"
#include "tests/support/temp_dir.h"
#include "tests/transfer/descriptors.h"
#include "transfer/engine_constants.h"
#include "transfer/heif_decode.h"
#include "transfer/jpeg_codec.h"
#include "transfer/variant.h"

namespace fs = std::filesystem;

namespace ky::pull_engine {
namespace {

using ky::testing::TempDir;

// A little-endian TIFF with IFD0 = {Make "Ky1", Orientation}.
std::string tiff_with_orientation(std::uint16_t orientation) {
    // The length is given because the header holds zero bytes. Its last four bytes are the offset
    // of IFD0, 8, which is right behind the header.
    std::string t("II*\0\x08\0\0\0", 8);
    auto u16 = [&](std::uint16_t v) { t += static_cast<char>(v & 0xff), t += static_cast<char>(v >> 8); };
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) t += static_cast<char>((v >> (8 * i)) & 0xff); };
    u16(2);
    // Each entry is 12 bytes: tag, type, count and a four-byte value field. "Ky1" with its ending
    // zero is exactly four bytes, so it sits in the field itself and no offset is needed.
    u16(0x010f), u16(2), u32(4), t += std::string("Ky1\0", 4);
    // A 16-bit value fills only the first half of its field, so two zero bytes pad it. The whole
    // block is 8 + 2 + 2 * 12 + 4 = 38 bytes.
    u16(0x0112), u16(3), u32(1), u16(orientation), u16(0);
    u32(0);
    return t;
}

// 3017 bytes that are no real profile: the tests compare them byte for byte, so the conversion has
// to carry them over as they are.
const std::string ICC = std::string("fake-icc-profile-") + std::string(3000, '\x5a');

// A 64 x 32 HEIC, left half red and right half blue, stored with a 90-degree clockwise display
// rotation, an EXIF block saying the same and an ICC profile.
void write_rotated_heic(const fs::path& path, bool with_metadata) {
    // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
    // without a finished file.
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    ASSERT_EQ(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code, heif_error_Ok);
    heif_encoder_set_lossy_quality(encoder, 90);
    heif_image* image = nullptr;
    ASSERT_EQ(heif_image_create(64, 32, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code, heif_error_Ok);
    ASSERT_EQ(heif_image_add_plane(image, heif_channel_interleaved, 64, 32, 8).code, heif_error_Ok);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) {
            std::uint8_t* px = plane + y * stride + x * 3;
            // Stored pixels are (220, 10, 10) for x below 32 and (10, 10, 220) from there on.
            // Turned clockwise, the left edge becomes the top, so a 32 x 64 picture with red above
            // blue is displayed.
            px[0] = x < 32 ? 220 : 10, px[1] = 10, px[2] = x < 32 ? 10 : 220;
        }
    // The profile belongs to the image and has to be set before encoding, while the EXIF block is
    // attached to the encoded image's handle and so can only follow it.
    if (with_metadata) heif_image_set_raw_color_profile(image, "prof", ICC.data(), ICC.size());
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->image_orientation = heif_orientation_rotate_90_cw;
    heif_image_handle* handle = nullptr;
    ASSERT_EQ(heif_context_encode_image(ctx, image, encoder, options, &handle).code, heif_error_Ok);
    if (with_metadata) {
        // Orientation 6 asks a viewer for the same 90-degree clockwise turn as the container's
        // rotation. A converter that applied both, or left the tag at 6, would show the photo
        // turned twice.
        const std::string exif = tiff_with_orientation(6);
        ASSERT_EQ(heif_context_add_exif_metadata(ctx, handle, exif.data(), static_cast<int>(exif.size())).code,
                  heif_error_Ok);
    }
    ASSERT_EQ(heif_context_write_to_file(ctx, path.c_str()).code, heif_error_Ok);
    heif_image_handle_release(handle);
    heif_encoding_options_free(options);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(ctx);
}

// What the tests compare of a JPEG: its size, its metadata without the segment headers, and one
// RGB pixel each from the upper and the lower half.
struct JpegFacts {
    int width = 0, height = 0, components = 0;
    std::string exif, icc;
    std::uint8_t top[3] = {}, bottom[3] = {};
};

// Decodes the file with plain libjpeg calls and gathers the facts on the way through the rows.
JpegFacts read_jpeg(const fs::path& path) {
    JpegFacts facts;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw std::runtime_error("cannot open " + path.string());
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    // libjpeg drops application segments unless told to keep them before the header is read. EXIF
    // travels in APP1, the ICC profile in APP2.
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xffff);
    jpeg_read_header(&info, TRUE);
    // APP1 is used by other metadata too, so the six-byte Exif prefix is checked, then cut off;
    // what stays can be compared with a bare TIFF block.
    for (auto* m = info.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0)
            facts.exif.assign(reinterpret_cast<char*>(m->data) + 6, m->data_length - 6);
    JOCTET* icc = nullptr;
    unsigned icc_size = 0;
    // Joins the profile's APP2 pieces into one buffer that the caller has to free. Without a
    // profile it returns false and the text stays empty.
    if (jpeg_read_icc_profile(&info, &icc, &icc_size)) {
        facts.icc.assign(reinterpret_cast<char*>(icc), icc_size);
        std::free(icc);
    }
    jpeg_start_decompress(&info);
    facts.width = static_cast<int>(info.output_width);
    facts.height = static_cast<int>(info.output_height);
    facts.components = info.output_components;
    std::vector<std::uint8_t> row(info.output_width * info.output_components);
    while (info.output_scanline < info.output_height) {
        const int y = static_cast<int>(info.output_scanline);
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
        // Byte offset of the middle pixel, at three bytes a pixel. For a 32 x 64 picture that is
        // byte 48, sampled at rows 16 and 48, both far from the colour seam at row 32, where lossy
        // coding blends red and blue.
        const std::size_t middle = (info.output_width / 2) * 3;
        if (y == static_cast<int>(info.output_height) / 4) std::memcpy(facts.top, &row[middle], 3);
        if (y == 3 * static_cast<int>(info.output_height) / 4) std::memcpy(facts.bottom, &row[middle], 3);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return facts;
}

// A directory is listed in no fixed order, so the names are sorted by bytes: "IMG_0002 (1).jpg"
// comes before "IMG_0002.jpg", as a blank sorts before a dot.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Covers the whole conversion with metadata. The tag has to end as 1 because the pixels are
// already turned; the colour limits are wide since both HEVC and JPEG coding are lossy.
TEST(HeicToJpeg, ConvertsUprightKeepingProfileAndExifWithOrientationReset) {
    ASSERT_TRUE(_HEIC_OK);
    TempDir tmp;
    write_rotated_heic(tmp / "IMG_0001.HEIC", true);
    std::vector<std::string> lines;
    const auto result = _maybe_convert_heic_to_jpeg(tmp / "IMG_0001.HEIC", [&](const std::string& l) { lines.push_back(l); });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, tmp / "IMG_0001.jpg");
    EXPECT_EQ(lines, std::vector<std::string>{"Created JPEG: IMG_0001.jpg"});
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"IMG_0001.HEIC", "IMG_0001.jpg"}));

    const JpegFacts jpeg = read_jpeg(*result);
    EXPECT_EQ(jpeg.width, 32);  // the display size: turned by the file's own rotation
    EXPECT_EQ(jpeg.height, 64);
    EXPECT_EQ(jpeg.components, 3);
    EXPECT_EQ(jpeg.icc, ICC);
    EXPECT_EQ(jpeg.exif, tiff_with_orientation(1));  // every other byte as the phone wrote it
    EXPECT_GT(jpeg.top[0], 150);  // the left half of the stored pixels is now on top
    EXPECT_LT(jpeg.top[2], 100);
    EXPECT_GT(jpeg.bottom[2], 150);
}

// The output name is derived from the source here, so a taken name is stepped past with a number.
// A name given by the caller is refused instead, as the next test shows.
TEST(HeicToJpeg, NoMetadataMeansNoSegmentsAndTakenNameGetsANumber) {
    TempDir tmp;
    write_rotated_heic(tmp / "IMG_0002.heif", false);
    std::ofstream(tmp / "IMG_0002.jpg") << "an earlier JPEG";
    const auto result = _maybe_convert_heic_to_jpeg(tmp / "IMG_0002.heif", {}, true);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, tmp / "IMG_0002 (1).jpg");
    const JpegFacts jpeg = read_jpeg(*result);
    EXPECT_TRUE(jpeg.exif.empty());
    EXPECT_TRUE(jpeg.icc.empty());
    // delete_original removed the source; the earlier JPEG is untouched.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"IMG_0002 (1).jpg", "IMG_0002.jpg"}));
}

// Covers an unreadable source and outputs that are already taken. The closing list proves that
// neither kind of failure leaves a partial JPEG, a temporary file or a removed source.
TEST(HeicToJpeg, FailuresLeaveNothingBehind) {
    TempDir tmp;
    write_rotated_heic(tmp / "IMG_0003.HEIC", true);
    std::ofstream(tmp / "junk.heic") << "this is not an image at all";
    std::ofstream(tmp / "taken.jpg") << "keep me";

    EXPECT_THROW(_maybe_convert_heic_to_jpeg(tmp / "junk.heic"), Error);
    try {
        _maybe_convert_heic_to_jpeg(tmp / "IMG_0003.HEIC", {}, false, tmp / "taken.jpg");
        ADD_FAILURE() << "an existing output was accepted";
    } catch (const OsError& e) {
        EXPECT_EQ(e.error_number(), EEXIST);
        EXPECT_EQ(std::string(e.what()), "The JPEG output already exists: " + (tmp / "taken.jpg").string());
    }
    std::ifstream kept(tmp / "taken.jpg");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "keep me");
    // A dangling link at the target counts as taken too.
    fs::create_symlink(tmp / "nowhere", tmp / "link.jpg");
    // A plain existence check follows the link and finds nothing, so the link itself has to be
    // noticed. Writing through it would create "nowhere", which the list below would show.
    EXPECT_THROW(_maybe_convert_heic_to_jpeg(tmp / "IMG_0003.HEIC", {}, false, tmp / "link.jpg"), OsError);

    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"IMG_0003.HEIC", "junk.heic", "link.jpg", "taken.jpg"}));
}

// A photo cut short (its copy ended early, or the phone holds it so) is refused with libheif's
// reason, which for a cut inside the image data ends in a line break: the reason is one line,
// whatever the cut, so that the log and the receipt show it as it is meant.
TEST(HeicToJpeg, AnUnreadablePhotosReasonIsOneLine) {
    TempDir tmp;
    write_rotated_heic(tmp / "whole.heic", true);
    std::ifstream in(tmp / "whole.heic", std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), {});
    // Keeps the largest cut, the size less 40, from wrapping below zero and well apart from the
    // small ones.
    ASSERT_GT(whole.size(), 200u);
    // The cuts take one byte, ten bytes, and all but the first 40 bytes, so that libheif stops at
    // different points with different messages.
    for (const std::size_t cut : {std::size_t{1}, std::size_t{10}, whole.size() - 40}) {
        SCOPED_TRACE("the last " + std::to_string(cut) + " bytes cut off");
        std::ofstream(tmp / "IMG_0009.HEIC", std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - cut);
        try {
            _maybe_convert_heic_to_jpeg(tmp / "IMG_0009.HEIC");
            ADD_FAILURE() << "a photo cut short was converted";
        } catch (const HeifUnreadable& e) {
            const std::string reason = e.what();
            EXPECT_FALSE(has_control_characters(reason)) << escape_control_characters(reason);
            EXPECT_TRUE(reason.starts_with("Invalid input: ")) << reason;
            EXPECT_TRUE(reason.ends_with(" (heif_context_read_from_memory_without_copy)")) << reason;
            // Two blanks in a row would betray a line break that was merely turned into a blank
            // before the function name in brackets.
            EXPECT_EQ(reason.find("  "), std::string::npos) << reason;
        }
    }
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"IMG_0009.HEIC", "whole.heic"}));
}

// The photo being converted is read through a close-on-exec descriptor, so a device worker started
// meanwhile cannot keep it open (and a removed original's space taken) for its whole session. The
// source is a named pipe here: opening its writing end waits until the decoder has opened the
// reading end, so the test sees the decoder's descriptor while it is in use.
TEST(ReviewEngineHeicSource, IsReadThroughACloseOnExecDescriptor) {
    TempDir tmp;
    write_rotated_heic(tmp / "made.heic", false);
    std::ifstream made(tmp / "made.heic", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(made)), {});
    const fs::path source = tmp / "IMG_0001.HEIC";
    ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);

    // These are declared before the thread, so that its destructor joins it before they go, even
    // when an ASSERT returns early.
    std::optional<DecodedPhoto> photo;
    std::string failure;
    std::atomic<bool> finished{false};
    std::jthread decoder([&] {
        try {
            photo = decode_heif(source);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Set last, on success and failure alike, so that the polling loop stops waiting once the
        // decoder can no longer hold the pipe open.
        finished = true;
    });
    const int writer = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::vector<int> readers;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // With the pipe still empty and its writing end open, a read by the decoder blocks, which
    // keeps its descriptor there to be found. The loop also ends when the decoder has finished or
    // ten seconds are over.
    while (readers.empty() && !finished && std::chrono::steady_clock::now() < deadline) {
        for (int fd : ky::testing::descriptors_open_on(source))
            if (fd != writer) readers.push_back(fd);
        if (readers.empty()) std::this_thread::yield();
    }
    if (readers.size() != 1u) {
        ::close(writer);
        // The pipe has to be closed before this join: a decoder waiting for bytes goes on only at
        // the end of the data. The message below reads the photo and the failure, which is sound
        // only after the join.
        decoder.join();
        FAIL() << "the decoder did not hold the source open through one descriptor of its own while reading it "
                  "(decoder: "
               << (photo ? "decoded" : failure) << ")";
    }
    EXPECT_TRUE(ky::testing::is_close_on_exec(readers[0])) << "the source is open without close-on-exec";
    // A write may take fewer bytes than offered, so the rest is offered again until nothing is
    // left or a write fails.
    for (std::string_view rest = bytes; !rest.empty();) {
        const ssize_t n = ::write(writer, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(writer);
    // Closing the writer gave the decoder its end of file. The join also makes its plain variables
    // readable from this thread.
    decoder.join();
    EXPECT_EQ(failure, "");
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->width, 32);
    EXPECT_EQ(photo->height, 64);
}

// Only the last extension decides, so "photo.heic.txt" is no HEIC. Such files give no result and
// no error, and the count of four shows that no JPEG was added.
TEST(HeicToJpeg, OtherFilesAreLeftAlone) {
    TempDir tmp;
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.MOV", "README", "photo.heic.txt"}) {
        std::ofstream(tmp / name) << "x";
        EXPECT_FALSE(_maybe_convert_heic_to_jpeg(tmp / name)) << name;
    }
    EXPECT_EQ(names_in(tmp.path()).size(), 4u);
}

TEST(HeicToJpeg, OrientationResetTouchesOnlyTheTagInBothByteOrders) {
    std::string little = tiff_with_orientation(8);
    reset_exif_orientation(little);
    EXPECT_EQ(little, tiff_with_orientation(1));

    // The same IFD in big-endian order.
    std::string big("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
    std::string expected = big;
    // The orientation's value field starts at byte 18 (8 header, 2 count, 8 of the entry). In
    // big-endian order the low byte of the 16-bit value comes second, at 19.
    expected[19] = 1;
    reset_exif_orientation(big);
    EXPECT_EQ(big, expected);

    // Blocks without a usable IFD come back unchanged: one has an offset of 0xffffffff, far past
    // its end, another no byte-order mark.
    for (std::string junk : {std::string(), std::string("II*\0\xff\xff\xff\xff", 8), std::string("garbage!")}) {
        const std::string before = junk;
        reset_exif_orientation(junk);
        EXPECT_EQ(junk, before);
    }
    // The block starts with a big-endian offset counted from behind its own four bytes: 6 skips
    // the Exif prefix, so the TIFF starts at byte 10. An offset of 0 starts it at byte 4, and 64
    // points past the end and yields nothing. The literal is split because the E would otherwise
    // be read as part of the hex escape.
    EXPECT_EQ(exif_tiff_from_heif_block(std::string("\0\0\0\x06" "Exif\0\0II*\0", 14)), std::string("II*\0", 4));
    EXPECT_EQ(exif_tiff_from_heif_block(std::string("\0\0\0\0II*\0", 8)), std::string("II*\0", 4));
    EXPECT_EQ(exif_tiff_from_heif_block(std::string("\0\0\0\x40II", 6)), "");
}

// The same decode has to accept the whole file, giving its width and height, and refuse it once
// its last 40 bytes, with the end marker, are gone.
TEST(HeicToJpeg, VerifyingDecodeRefusesATruncatedJpeg) {
    TempDir tmp;
    const std::vector<std::uint8_t> pixels(48 * 48 * 3, 128);
    std::ofstream(tmp / "whole.jpg", std::ios::binary) << encode_jpeg(pixels.data(), 48, 48, JpegSettings{});
    const auto whole_size = fs::file_size(tmp / "whole.jpg");

    std::FILE* in = std::fopen((tmp / "whole.jpg").c_str(), "rb");
    EXPECT_EQ(decode_jpeg_fully(in), std::make_pair(48, 48));
    std::fclose(in);

    // libjpeg only warns about a premature end and pads the image: that must still fail.
    fs::resize_file(tmp / "whole.jpg", whole_size - 40);
    in = std::fopen((tmp / "whole.jpg").c_str(), "rb");
    EXPECT_THROW(decode_jpeg_fully(in), Error);
    std::fclose(in);
}

// The key's last part is the reverse of the remove option: converting with removal gives keep=0.
// The journal looks its rows up by such keys, so a changed spelling would no longer match rows
// already stored.
TEST(VariantFor, NamesTheOptionSet) {
    struct Case { bool flatten, convert, remove; const char* key; };
    for (const Case& c : {Case{true, false, false, "layout=1;jpeg=0;keep=1"},
                          Case{false, true, true, "layout=0;jpeg=1;keep=0"},
                          Case{false, true, false, "layout=0;jpeg=1;keep=1"},
                          Case{false, false, false, "layout=0;jpeg=0;keep=1"}})
        EXPECT_EQ(variant_for(c.flatten, c.convert, c.remove), c.key);
}

}  // namespace
}  // namespace ky::pull_engine
