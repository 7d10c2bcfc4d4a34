#include "transfer/csv_manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.h"
#include "transfer/csv_cell.h"
#include "transfer/persistence_error.h"

namespace fs = std::filesystem;

namespace ky::copy_records {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view RECORD_END = "\r\n";

std::string csv_record(const std::vector<CsvValue>& values) {
    std::string record;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) record += ',';
        const CsvValue cell = _csv_cell(values[i]);
        if (const auto* text = std::get_if<std::string>(&cell); text && !is_valid_utf8(*text))
            throw std::invalid_argument("a value is not valid UTF-8 text");
        record += _csv_field(cell);
    }
    record += RECORD_END;
    return record;
}

}  // namespace

CsvManifest::CsvManifest(const fs::path& path, UtcClock now)
    : path_(fs::absolute(path).lexically_normal()),
      now_(now ? std::move(now) : UtcClock([] { return std::chrono::system_clock::now(); })) {
    try {
        _stream = FileDescriptor::open(path_, O_WRONLY | O_CREAT | O_EXCL);
        std::string header(BYTE_ORDER_MARK);
        header += RECEIPT_HEADER;
        header += RECORD_END;
        _stream.write_all(header);
        _sync();
    } catch (const OsError& error) {
        // Closing can only fail here when the system could not store what was written; that
        // failure is the one the caller sees. The created file stays on disk.
        _stream.close();
        throw PersistenceError(
            "Cannot create the transfer receipt at " + path_.string() + ": " + error.what(),
            std::current_exception());
    }
}

CsvManifest::~CsvManifest() {
    std::lock_guard guard(_lock);
    if (!_stream.is_open()) return;
    try {
        _sync();
    } catch (const std::exception&) {
        // Every row was synced when it was written; nothing is lost here.
    }
    _stream.reset();
}

void CsvManifest::operator()(std::string_view remote_path, std::string_view local_path,
                             std::int64_t size_bytes, bool ok, std::int64_t worker_id,
                             std::optional<std::string_view> error_message) {
    std::lock_guard guard(_lock);
    try {
        if (!_stream.is_open()) throw OsError(EBADF, "the receipt is already closed");
        const std::string record = csv_record({
            std::string(remote_path),
            std::string(local_path),
            size_bytes,
            std::string(ok ? "complete" : "failed"),
            worker_id,
            std::string(error_message.value_or("")),
            utc_timestamp(now_()),
        });
        // One write per record, so that a row is never split by another thread's row.
        const off_t row_start = _stream.seek(0, SEEK_CUR);
        try {
            _stream.write_all(record);
        } catch (const OsError&) {
            _cut_back(row_start);
            throw;
        }
        ++rows_;
        _sync();
    } catch (const std::exception& error) {
        if (!dynamic_cast<const OsError*>(&error) && !dynamic_cast<const std::invalid_argument*>(&error))
            throw;
        throw PersistenceError("Cannot write the transfer receipt at " + path_.string() + ": " +
                                   error.what() +
                                   ". Copied files are preserved; check free space and folder permissions.",
                               std::current_exception());
    }
}

void CsvManifest::close() {
    std::lock_guard guard(_lock);
    if (!_stream.is_open()) return;
    try {
        _sync();
        _stream.close();
    } catch (const OsError& error) {
        _stream.reset();
        throw PersistenceError(
            "Cannot finish the transfer receipt at " + path_.string() + ": " + error.what(),
            std::current_exception());
    }
}

void CsvManifest::_cut_back(off_t row_start) noexcept {
    // A full disk can take part of a row before refusing the rest; the fragment goes, so that the
    // receipt holds whole rows only and the next row does not continue it.
    if (::ftruncate(_stream.get(), row_start) == 0 && ::lseek(_stream.get(), row_start, SEEK_SET) == row_start)
        return;
    // The fragment stays: any later row would be glued to it, so the receipt takes none.
    _stream.reset();
}

void CsvManifest::_sync() {
    // Rows go to the system with one write each, so there is no buffer of ours to flush first.
    _stream.sync();
}

}  // namespace ky::copy_records
