#pragma once
// The UTC time text of receipt rows and checkpoint rows.

#include <chrono>
#include <functional>
#include <string>

namespace ky::copy_records {

// Where the records read the current time; tests hand in a fixed one.
using UtcClock = std::function<std::chrono::system_clock::time_point()>;

// ISO 8601 extended form with microseconds and the offset, for example
// "2024-05-01T09:30:12.345678+00:00"; the point and the six digits are left out when the
// microseconds are zero ("2024-05-01T09:30:12+00:00").
std::string utc_timestamp(std::chrono::system_clock::time_point time);

}  // namespace ky::copy_records
