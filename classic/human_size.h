#pragma once
// Sizes and rates as short texts for people: 1024-based units, whole bytes below a kilobyte and
// one decimal above ("512 B", "12.3 MB").

#include <string>

namespace ky::utils {

// `bytes` is a size in bytes or a rate in bytes per second (a fraction); negative counts as 0.
std::string human_size(double bytes);

}  // namespace ky::utils
