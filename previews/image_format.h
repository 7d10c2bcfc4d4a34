#pragma once
// Which picture format a byte string holds, told from its first bytes alone. Only these four
// formats are ever decoded; anything else is refused before a decoder sees it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ky::imaging {

enum class ImageFormat { JPEG, PNG, HEIF, TIFF };

// The format of the data by its signature: JPEG FF D8 FF, PNG's eight-byte signature, an ISO
// `ftyp` box whose major brand is a HEIF one (heic, heix, heim, heis, hevc, hevx, mif1, msf1),
// or a TIFF header II*\0 / MM\0* (DNG included). Nothing for any other data.
std::optional<ImageFormat> sniff_format(std::span<const std::uint8_t> data);

// "JPEG", "PNG", "HEIF" or "TIFF".
const char* format_name(ImageFormat format);

// "JPEG, PNG or HEIF": the formats named for an error message.
std::string format_list(const std::vector<ImageFormat>& formats);

}  // namespace ky::imaging
