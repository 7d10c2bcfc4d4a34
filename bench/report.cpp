/*
 * Prints the results as fixed-width text, one header and then one line per row. A figure that is
 * missing or makes no sense for a failed case becomes "-" through fixed().
 */
#include "bench/report.h"

#include <cstdio>

namespace ky::bench {
namespace {

// The format must consume exactly one double; text beyond 31 characters is cut.
std::string fixed(std::optional<double> value, const char* format) {
    if (!value) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, *value);
    return text;
}

}  // namespace

void print_header() {
    std::printf("%-22s %-18s %5s %8s %8s %9s %7s %7s %9s %8s %7s  %s\n", "case", "scenario", "delay", "seconds",
                "MB/s", "files/s", "x raw", "x peer", "CPU s/GiB", "peak MiB", "syncs/f", "notes");
    std::fflush(stdout);
}

// A non-zero exit status blanks the figures taken from the usage. CPU cost is per GiB (2^30 bytes)
// while MB/s counts 10^6 bytes: 2.5 GiB with 5 CPU seconds shows 2.00.
void print_row(const Row& row) {
    const bool ran = row.usage.status == 0;
    const double gib = static_cast<double>(row.bytes) / 1073741824.0;
    std::optional<double> cpu_per_gib;
    if (ran && gib > 0) cpu_per_gib = row.usage.cpu_seconds / gib;
    std::optional<double> syncs_per_file;
    if (ran && row.usage.syncs && row.files > 0) syncs_per_file = static_cast<double>(*row.usage.syncs) / static_cast<double>(row.files);
    std::printf("%-22s %-18s %3d ms %8s %8s %9s %7s %7s %9s %8s %7s  %s\n", row.name.c_str(), row.scenario.c_str(),
                row.delay_ms, fixed(ran ? std::optional(row.usage.wall_seconds) : std::nullopt, "%.2f").c_str(),
                fixed(ran && row.bytes > 0 ? std::optional(row.mb_per_s()) : std::nullopt, "%.1f").c_str(),
                fixed(ran ? std::optional(row.files_per_s()) : std::nullopt, "%.0f").c_str(),
                fixed(row.vs_raw, "%.2f").c_str(), fixed(row.vs_peer, "%.2f").c_str(),
                fixed(cpu_per_gib, "%.2f").c_str(),
                fixed(ran ? std::optional(row.usage.peak_mib) : std::nullopt, "%.0f").c_str(),
                fixed(syncs_per_file, "%.2f").c_str(), row.note.c_str());
    // Flushing shows the row at once even when standard output is a pipe or file.
    std::fflush(stdout);
}

}  // namespace ky::bench
