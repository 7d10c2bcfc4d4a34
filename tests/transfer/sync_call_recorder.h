#pragma once
// Sees the calls through which a test program makes data durable as they really happen: the
// program defines fsync and fdatasync itself (and exports them), so every call of the engine, of
// the receipt and of SQLite reaches the listener on its way to the kernel. A listener told only
// "a sync was about to happen" could not show that one happened; this one is told after the
// kernel said it did. It also keeps the handle of each database connection opened for writing,
// so a test can ask an open connection about its own settings.
//
// Link it only into a test program of its own: it replaces these functions for the whole process.

#include <sqlite3.h>

#include <functional>
#include <string>

namespace ky::testing {

// Called after each successful fsync or fdatasync with the path of the descriptor's file, as
// /proc/self/fd names it. Runs on the thread that synced.
using SyncListener = std::function<void(const std::string& path)>;

// Installs a listener for its lifetime. Install it before the code under test starts its threads
// and let it go only after they have ended.
class ScopedSyncListener {
  public:
    explicit ScopedSyncListener(SyncListener listener);
    ~ScopedSyncListener();
    ScopedSyncListener(const ScopedSyncListener&) = delete;
    ScopedSyncListener& operator=(const ScopedSyncListener&) = delete;
};

// The connection most recently opened for writing on exactly this file name (as passed to
// sqlite3_open_v2), or null. Valid only while its owner keeps it open.
sqlite3* writable_connection(const std::string& file_name);

}  // namespace ky::testing
