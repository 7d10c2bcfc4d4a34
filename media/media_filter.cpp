/*
 * Tests a phone file against a chosen media type, year and month, and builds that test from the
 * user's raw choices, which make_filter checks first because matches compares the stored values as
 * they are.
 */
#include "media/media_filter.h"

#include <stdexcept>

namespace ky::dcim_scan {

bool _MediaFilter::matches(std::string_view path, const FileInfo* stat) const {
    const std::string_view name = photo_catalog::final_component(path);
    if (kind_ == "photos" && !_is_photo(name)) return false;
    if (kind_ == "videos" && !_is_video(name)) return false;
    // With no year or month chosen, the answer is settled before any date is worked out, so
    // undated files pass.
    if (!has_date_filter_) return true;
    const auto date = photo_catalog::resolve_date(path, stat).first;
    if (!date) return false;
    return (!year_ || *year_ == static_cast<int>(date->year())) &&
           (!month_ || *month_ == static_cast<int>(static_cast<unsigned>(date->month())));
}

_MediaFilter make_filter(std::optional<long long> year, std::optional<long long> month,
                         std::optional<std::string_view> kind) {
    if (year && (*year < 1 || *year > 9999)) throw std::invalid_argument("Choose a valid four-digit year.");
    if (month && (*month < 1 || *month > 12)) throw std::invalid_argument("Choose a month between 1 and 12.");
    std::string normalised = kind && !kind->empty() ? photo_catalog::lower_ascii(*kind) : "all";
    if (normalised != "all" && normalised != "photos" && normalised != "videos") {
        throw std::invalid_argument("Media type must be all, photos, or videos.");
    }
    // The range checks ran on long long, so narrowing loses nothing: 4294969320 is refused above
    // instead of wrapping to the year 2024.
    return _MediaFilter(year ? std::optional<int>(static_cast<int>(*year)) : std::nullopt,
                        month ? std::optional<int>(static_cast<int>(*month)) : std::nullopt, std::move(normalised));
}

}  // namespace ky::dcim_scan
