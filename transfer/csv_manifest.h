#pragma once
// The CSV receipt of one transfer: one row per finished or failed file, each on the storage
// device before the call returns.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "transfer/file_descriptor.h"
#include "transfer/utc_timestamp.h"

namespace ky::copy_records {

// The receipt's header record.
inline constexpr std::string_view RECEIPT_HEADER =
    "remote_path,local_path,source_size_bytes,status,worker_id,error,recorded_at_utc";

class CsvManifest {
  public:
    // Creates the receipt file exclusively (an existing file is never opened or changed) and
    // writes its byte-order mark and header. `path` is made absolute against the current folder
    // and normalised, links left as they are. Throws PersistenceError "Cannot create the
    // transfer receipt at <path>: <error>"; when closing the half-written file fails as well,
    // that OsError instead. `now` reads the time of each row (the system clock by default).
    explicit CsvManifest(const std::filesystem::path& path, UtcClock now = {});
    // Closes the file when close() was not called; failures here go unreported.
    ~CsvManifest();
    CsvManifest(const CsvManifest&) = delete;
    CsvManifest& operator=(const CsvManifest&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // How many rows the file holds below its header: a receipt of a run that wrote none says
    // nothing the run's own screen does not. Any thread.
    std::int64_t rows() const noexcept { return rows_.load(); }

    // Writes one row, whole, and syncs it to the device. Any thread; rows never interleave.
    // Throws PersistenceError "Cannot write the transfer receipt at <path>: <error>. Copied
    // files are preserved; check free space and folder permissions."; the receipt stays open.
    // A row is whole or absent: what a failed write stored of it is cut off again (should even
    // that fail, the receipt closes, so that no later row can follow the fragment).
    void operator()(std::string_view remote_path, std::string_view local_path, std::int64_t size_bytes,
                    bool ok, std::int64_t worker_id,
                    std::optional<std::string_view> error_message = std::nullopt);

    // Syncs and closes the file; does nothing when already closed. Any thread; waits for a row
    // in progress. Throws PersistenceError "Cannot finish the transfer receipt at <path>:
    // <error>"; the file is released either way.
    void close();

  private:
    void _sync();
    // Truncates the file back to `row_start` and writes on from there. Never throws.
    void _cut_back(off_t row_start) noexcept;

    std::filesystem::path path_;
    UtcClock now_;
    std::mutex _lock;
    FileDescriptor _stream;
    std::atomic<std::int64_t> rows_{0};
};

}  // namespace ky::copy_records
