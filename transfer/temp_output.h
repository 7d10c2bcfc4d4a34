#pragma once
// The temporary output file of a copy or a conversion: created exclusively in the target's folder
// under ".ky-<random>.partial", written, synced and closed before it is published or removed. It
// is locked (flock) for as long as the object lives, so the clean-up of stale temporary files
// leaves it alone until it has been published or removed.

#include <cstdint>
#include <string>
#include <string_view>

namespace ky::pull_engine {

class TempOutput {
public:
    // Creates a fresh file in `folder` (mode 0666 before the umask, like any file the user saves).
    // Throws ky::OsError.
    explicit TempOutput(const std::string& folder);
    // Closes the descriptor when still open and releases the lock; the file itself stays.
    ~TempOutput();
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    const std::string& path() const { return path_; }
    // Writes all bytes. Throws ky::OsError.
    void write(std::string_view data);
    // Flushes to the disk and closes. Throws ky::OsError.
    void sync_and_close();
    // Closes without syncing (used before removing); the lock stays until destruction. Never throws.
    void close() noexcept;

private:
    // Bytes written between two requests to the system to start writing back to the disk.
    static constexpr std::uint64_t WRITEBACK_STEP = 8u << 20;
    void start_writeback() noexcept;

    std::string path_;
    int fd_ = -1;
    int lock_fd_ = -1;  // the same open file as fd_, holding its lock until destruction
    std::uint64_t written_ = 0;  // handed to writeback already
    std::uint64_t unsent_ = 0;   // written since the last such request
};

}  // namespace ky::pull_engine
