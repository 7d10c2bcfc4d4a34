#include "classic/human_size.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace ky::utils {

std::string human_size(double bytes) {
    static constexpr std::array<const char*, 5> units{"B", "KB", "MB", "GB", "TB"};
    double value = std::isfinite(bytes) && bytes > 0 ? bytes : 0.0;
    char text[64];
    if (std::round(value) < 1024) {
        std::snprintf(text, sizeof text, "%.0f B", value);
        return text;
    }
    value /= 1024;
    std::size_t unit = 1;
    // Promote while the value would show as 1024.0 or more of its unit after rounding.
    while (unit + 1 < units.size() && std::round(value * 10) / 10 >= 1024) {
        value /= 1024;
        ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace ky::utils
