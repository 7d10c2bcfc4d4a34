#pragma once
// `kydev transfer`: one TransferController run against the phone, its log lines and summary on
// standard output. A tool for people and benchmarks.

#include <string>
#include <vector>

struct KydevTransfer {
    std::string dest;
    std::vector<std::string> paths;  // phone paths; empty with `all`
    bool all = false;                // every file below /DCIM
    std::string serial;              // empty: the run picks the first listed phone
    std::string connection_type = "USB";
    int workers = 3;
};

// Returns the exit status: 0 when every file is saved and verified, 1 otherwise.
int kydev_transfer(const KydevTransfer& request);
