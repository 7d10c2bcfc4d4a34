#pragma once
// Runs one benchmark case as a child process and measures it together with every process it
// starts (the program's device workers, an ifuse daemon): wall time, CPU time, peak memory and
// the number of sync calls.
//
// - CPU: user plus system time from wait4 of the child, which includes every descendant it reaped,
//   plus descendants orphaned to this process (it is a child subreaper) and reaped here.
// - Peak memory: the largest sum of the proportional set size (Pss, from smaps_rollup) of the
//   child's process tree, sampled every 20 ms; shared library pages are counted once overall.
// - Syncs: kernel tracepoint counters (perf_event_open on syscalls:sys_enter_fsync, fdatasync
//   and syncfs; not sync_file_range, which the copy uses only to start writeback) attached to
//   the child before it runs and inherited by every process it forks. No LD_PRELOAD and no
//   ptrace, so the copy is not slowed down; where the counters cannot be opened (no tracefs,
//   perf_event_paranoid), syncs are reported as unknown.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ky::bench {

struct Usage {
    double wall_seconds = 0;
    double cpu_seconds = 0;
    double peak_mib = 0;
    std::optional<long long> syncs;
    int status = -1;          // exit status, or 128 + signal
    std::string output;       // what the child wrote to standard output
    std::string errors;       // what it wrote to standard error (last few KiB)
};

struct Command {
    std::vector<std::string> argv;           // argv[0] is the program path
    std::vector<std::string> extra_env;      // "NAME=value" added to this process's environment
};

// Makes this process the reaper of orphaned descendants, so their CPU time is counted.
void become_subreaper();

// Runs the command to its end and measures it. `spare` is a child of this process that is not
// part of the case (the simulated phone) and is never reaped here.
Usage measure(const Command& command, pid_t spare);

}  // namespace ky::bench
