#pragma once
// Decoding the primary image of a HEIC/HEIF file with libheif: upright 8-bit RGB pixels (libheif
// applies the file's rotation and mirroring), with the EXIF block and the ICC profile it carries.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace ky::pull_engine {

// libheif could not read the file as a HEIC/HEIF photo (damaged, or another format under a HEIC
// name); the message is libheif's own.
class HeifUnreadable : public Error {
public:
    using Error::Error;
};

struct DecodedPhoto {
    int width = 0;            // the size the file reports, after its own rotation
    int height = 0;
    int pixel_width = 0;      // the size of the decoded pixels
    int pixel_height = 0;
    std::vector<std::uint8_t> rgb;  // pixel_width * pixel_height * 3 bytes, rows packed
    std::string exif;         // TIFF bytes ("II*\0" or "MM\0*" ...), empty when none
    std::string icc;          // raw ICC profile, empty when none
};

// Decodes the file, read whole through a close-on-exec descriptor; throws HeifUnreadable with
// libheif's message when libheif cannot decode it, ky::OsError when the file cannot be read.
DecodedPhoto decode_heif(const std::filesystem::path& path);

// The TIFF part of libheif's EXIF metadata block, which starts with a 4-byte big-endian offset
// to the TIFF header (and often "Exif\0\0" before it). Empty when the block is malformed.
std::string exif_tiff_from_heif_block(const std::string& block);

// Sets the Orientation tag (0x0112) of IFD0 to 1 (upright) in place, changing no other byte.
// Does nothing when the tag is absent or the data is not a well-formed TIFF header.
void reset_exif_orientation(std::string& tiff);

}  // namespace ky::pull_engine
