#pragma once
// The benchmark's table: one row per measured case, figures only.

#include <optional>
#include <string>
#include <vector>

#include "bench/measure.h"

namespace ky::bench {

struct Row {
    std::string name;        // "raw reader", "peer ifuse+rsync", "ours 3 workers", ...
    std::string scenario;    // "a 40 x 64 MiB", ...
    int delay_ms = 0;
    long long files = 0;
    long long bytes = 0;
    Usage usage;
    std::optional<double> vs_raw;   // ours' MB/s over the raw reader's (or files/s for a walk)
    std::optional<double> vs_peer;  // ours' MB/s over the peer's
    std::string note;               // "skipped: ...", "INCOMPLETE: ...", "recovery check 1.2 s"

    double mb_per_s() const { return usage.wall_seconds > 0 ? static_cast<double>(bytes) / 1e6 / usage.wall_seconds : 0; }
    double files_per_s() const { return usage.wall_seconds > 0 ? static_cast<double>(files) / usage.wall_seconds : 0; }
};

void print_header();
void print_row(const Row& row);

}  // namespace ky::bench
