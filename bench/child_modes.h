#pragma once
// What transfer_bench does when it runs itself as a measured child ("--child MODE ..."): each mode
// does one job and prints one line of figures ("key=value ...") on standard output.

#include <string>
#include <vector>

#include "bench/raw_afc.h"

namespace ky::bench {

// raw-read UDID LIST DEST   the raw reader: one connection, sequential 1 MiB reads, no hash, no sync
// raw-walk UDID             read directory plus file info for every entry below /DCIM
// hash DIR                  SHA-256 of every file below DIR, one thread, 1 MiB reads
// ours UDID LIST DEST N     TransferController with N workers, as the interfaces build it
// scan UDID                 scan_media_afc on that phone
// Returns the exit status.
int run_child_mode(const std::vector<std::string>& args);

// Phone files as "path<TAB>size" lines.
void write_file_list(const std::string& file, const std::vector<RemoteFile>& files);
std::vector<RemoteFile> read_file_list(const std::string& file);

}  // namespace ky::bench
