/*
 * Splits a time point into whole seconds, which become the calendar fields, and leftover
 * microseconds, which become an optional fraction.
 */
#include "transfer/utc_timestamp.h"

#include <cstdio>
#include <ctime>

#include "core/error.h"

namespace ky::copy_records {

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Flooring, unlike a cast, keeps the remainder between 0 and 999999 before 1970 too: -0.25 s
    // splits into -1 s and 750000 microseconds.
    const auto since_epoch = floor<microseconds>(time).time_since_epoch();
    const auto whole_seconds = floor<seconds>(since_epoch);
    const long long micros = (since_epoch - whole_seconds).count();
    const std::time_t seconds_value = static_cast<std::time_t>(whole_seconds.count());
    std::tm parts{};
    if (!::gmtime_r(&seconds_value, &parts)) throw Error("The current time cannot be written as UTC.");

    char text[48];
    int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                               parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    // Each piece starts at `length`, over the terminating null of the one before.
    if (micros != 0) length += std::snprintf(text + length, sizeof text - length, ".%06lld", micros);
    std::snprintf(text + length, sizeof text - length, "+00:00");
    return text;
}

}  // namespace ky::copy_records
