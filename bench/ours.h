#pragma once
// The program's own code in the measured child: a TransferController run as the interfaces build
// it, and the scan.

#include <string>
#include <vector>

#include "bench/raw_afc.h"

namespace ky::bench {

// One TransferController run with `workers` workers, a CSV receipt in the destination, the phone
// named. Prints "copied=.. skipped=.. failed=.. recovery_s=.. run_s=.."; recovery_s is the time
// from the start of run() to the recovery check's log line (the end of the preparation).
int run_ours(const std::string& udid, const std::vector<RemoteFile>& files, const std::string& dest, int workers);

// scan_media_afc on that phone. Prints "files=..".
int run_scan(const std::string& udid);

}  // namespace ky::bench
