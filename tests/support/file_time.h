#pragma once
// A file dated for a test: its modification (and access) time set to noon UTC of a day, so that
// every time zone but the farthest reads that same date from it.

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace ky::testing {

// The day may run past its month (January 40 is February 9). Throws std::runtime_error.
inline void set_noon_utc(const std::filesystem::path& path, int year, int month, int day) {
    std::tm noon{};
    noon.tm_year = year - 1900;
    noon.tm_mon = month - 1;
    noon.tm_mday = day;
    noon.tm_hour = 12;
    const timespec at{::timegm(&noon), 0};
    const timespec times[2] = {at, at};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("utimensat failed for " + path.string());
}

}  // namespace ky::testing
