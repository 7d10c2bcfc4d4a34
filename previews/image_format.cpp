/*
 * Tells a picture's format by comparing its first bytes with fixed signatures, one after another
 * until one matches, and names formats for messages. Data too short for a signature does not match
 * it.
 */
#include "previews/image_format.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace ky::imaging {

namespace {

bool starts_with(std::span<const std::uint8_t> data, std::string_view prefix, std::size_t offset = 0) {
    // std::equal takes its length from the prefix alone, so the data must be known to reach that
    // far.
    if (data.size() < offset + prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool heif_brand(std::span<const std::uint8_t> data) {
    static constexpr std::array<std::string_view, 8> BRANDS = {"heic", "heix", "heim", "heis",
                                                               "hevc", "hevx", "mif1", "msf1"};
    // A four-byte box size comes first, so the type stands at offset 4 and the major brand at 8.
    if (!starts_with(data, "ftyp", 4)) return false;
    return std::any_of(BRANDS.begin(), BRANDS.end(),
                       [&](std::string_view brand) { return starts_with(data, brand, 8); });
}

}  // namespace

std::optional<ImageFormat> sniff_format(std::span<const std::uint8_t> data) {
    using namespace std::string_view_literals;
    if (starts_with(data, "\xFF\xD8\xFF"sv)) return ImageFormat::JPEG;
    if (starts_with(data, "\x89PNG\r\n\x1A\n"sv)) return ImageFormat::PNG;
    if (heif_brand(data)) return ImageFormat::HEIF;
    // The sv suffix keeps the zero bytes: as a plain C string, "MM\0*" would end after "MM" and
    // match far more.
    if (starts_with(data, "II*\0"sv) || starts_with(data, "MM\0*"sv)) return ImageFormat::TIFF;
    return std::nullopt;
}

const char* format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::JPEG:
            return "JPEG";
        case ImageFormat::PNG:
            return "PNG";
        case ImageFormat::HEIF:
            return "HEIF";
        case ImageFormat::TIFF:
            return "TIFF";
    }
    return "?";
}

std::string format_list(const std::vector<ImageFormat>& formats) {
    std::string text;
    for (std::size_t i = 0; i < formats.size(); ++i) {
        // Two formats give "JPEG or PNG", one stands alone, and an empty list gives an empty text.
        if (i > 0) text += i + 1 == formats.size() ? " or " : ", ";
        text += format_name(formats[i]);
    }
    return text;
}

}  // namespace ky::imaging
