#pragma once
// Giving a finished temporary file its final name without ever replacing anything, and making the
// new names durable.

#include <string>

namespace ky::pull_engine {

// Publishes `staging` (a finished temporary file in the destination's folder) as `destination`.
// Tries, in order, the first form the file system supports:
//   1. renameat2 with RENAME_NOREPLACE (most Linux file systems);
//   2. a hard link named `destination`, then removing the staging name;
//   3. on file systems with neither (FAT, exFAT, some network shares): an exclusively created
//      placeholder at `destination` that the staging file is then renamed over, after checking the
//      placeholder is still ours.
// Every form fails when anything exists at `destination`, which is left untouched, and the staging
// file then stays for the caller to remove. After publishing, the destination's folder is synced,
// so the new entry survives a power loss. Throws ky::OsError (EEXIST when the destination exists)
// only when `destination` was not published: once it has its final name, a staging name that
// cannot be removed or a folder that cannot be synced is logged as a warning and the call returns,
// so no caller ever retries into its own finished file.
void _publish_file(const std::string& staging, const std::string& destination);

// Syncs a folder so that entries created or renamed in it are on the disk. A file system that
// cannot sync folders is not an error. Throws ky::OsError.
void sync_folder(const std::string& folder);

// Creates the folder with every missing parent (an existing folder is fine) and syncs the parent
// of each folder it created, so the new folders survive a power loss as well. Throws ky::OsError.
void create_folders(const std::string& folder);

namespace detail {

// The system calls publishing uses, replaceable in tests to force each fallback.
struct PublishCalls {
    int (*renameat2_noreplace)(const char* from, const char* to);
    int (*link)(const char* from, const char* to);
    int (*rename)(const char* from, const char* to);
};
const PublishCalls& real_publish_calls();
void publish_file_with(const PublishCalls& calls, const std::string& staging, const std::string& destination);

}  // namespace detail

}  // namespace ky::pull_engine
