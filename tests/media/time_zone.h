#pragma once
// Runs a test under a chosen time zone: sets TZ and re-reads it, restoring both at the end.

#include <time.h>

#include <optional>

#include "tests/support/temp_dir.h"

namespace ky::testing {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        env_.emplace("TZ", zone);
        ::tzset();
    }
    ~ScopedTimeZone() {
        env_.reset();
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<ScopedEnv> env_;
};

// The zones the date tests run under: UTC, and one fourteen hours east of it today (and more
// than ten hours west of it before 1979), so that a moment late in a UTC day falls on the next
// local day.
inline constexpr const char* TEST_ZONES[] = {"UTC", "Pacific/Kiritimati"};

}  // namespace ky::testing
