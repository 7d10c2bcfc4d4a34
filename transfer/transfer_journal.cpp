// The journal's store: construction, the lock file, opening with its checks and migration, and
// closing. The lookups and recording are in journal_lookups.cpp.

#include "transfer/transfer_journal.h"

#include <fcntl.h>
#include <sys/file.h>

#include <stdexcept>
#include <system_error>

#include "app/data_paths.h"
#include "core/error.h"
#include "transfer/persistence_error.h"
#include "transfer/resolved_path.h"
#include "transfer/sqlite_database.h"

namespace fs = std::filesystem;

namespace ky::copy_records {
namespace {

constexpr int BUSY_TIMEOUT_MS = 10000;

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS completed ("
    "device TEXT NOT NULL, "
    "remote TEXT NOT NULL, "
    "variant TEXT NOT NULL, "
    "source_size INTEGER NOT NULL, "
    "outputs TEXT NOT NULL, "
    "completed_at TEXT NOT NULL, "
    "source_revision TEXT, "
    "PRIMARY KEY (device, remote, variant))";

// A row of `completed` as it stood when a check found its copy damaged or missing
// (note_copy_findings): the same columns, in a table of its own, so that the rows and columns of
// `completed` stay as older versions write and read them.
constexpr const char* CREATE_DAMAGED_TABLE =
    "CREATE TABLE IF NOT EXISTS damaged_copies (device TEXT NOT NULL, remote TEXT NOT NULL, "
    "variant TEXT NOT NULL, source_size INTEGER NOT NULL, outputs TEXT NOT NULL, completed_at TEXT NOT NULL, "
    "source_revision TEXT, PRIMARY KEY (device, remote, variant))";

void create_state_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw OsError(ec.value(), ec.message());
}

// Creates or migrates the tables. No version number is kept: the tables and columns tell.
void prepare_schema(SqliteDatabase& database) {
    database.write_transaction([&] {
        database.execute(CREATE_TABLE);
        database.execute(CREATE_DAMAGED_TABLE);
        bool has_revision = false;
        SqliteStatement columns = database.prepare("PRAGMA table_info(completed)");
        while (columns.step()) has_revision |= columns.column_text(1) == "source_revision";
        if (!has_revision) database.execute("ALTER TABLE completed ADD COLUMN source_revision TEXT");
    });
}

}  // namespace

TransferJournal::TransferJournal(const fs::path& dest_root, std::string device_id, CheckCancel check_cancel)
    : dest_root_(resolved_path(dest_root)),
      device_id_(std::move(device_id)),
      _check_cancel(std::move(check_cancel)),
      directory_(data_paths::state_dir(dest_root_)),
      path_(directory_ / CHECKPOINT_FILE) {}

TransferJournal::~TransferJournal() {
    try {
        close();
    } catch (const std::exception&) {
        // The database commits every row itself and the system drops the lock with the
        // descriptor, so nothing recorded is lost here.
    }
}

TransferJournal& TransferJournal::open() {
    try {
        create_state_folder(directory_);
        _lock_stream = FileDescriptor::open(directory_ / LOCK_FILE, O_RDWR | O_CREAT | O_APPEND);
        if (_lock_stream.seek(0, SEEK_END) == 0) _lock_stream.write_all("0");
        _lock_stream.seek(0, SEEK_SET);
        // flock belongs to this open file, so no other descriptor of the file, in this process
        // or another, can take it while we hold it, and the system drops it when we die.
        if (::flock(_lock_stream.get(), LOCK_EX | LOCK_NB) != 0) {
            throw PersistenceError(
                "Another transfer is using this destination. Finish or stop it before trying again.",
                std::make_exception_ptr(OsError::from_errno()));
        }
        _locked = true;

        _connection = std::make_unique<SqliteDatabase>(SqliteDatabase::open(path_, BUSY_TIMEOUT_MS));
        _connection->execute("PRAGMA synchronous=FULL");
        _connection->execute("PRAGMA journal_mode=DELETE");
        {
            SqliteStatement check = _connection->prepare("PRAGMA quick_check");
            // Only the first row counts: "ok", or the first problem found.
            if (!check.step() || check.column_text(0) != "ok")
                throw PersistenceError("The transfer checkpoint failed its integrity check.");
        }
        prepare_schema(*_connection);
        return *this;
    } catch (const PersistenceError&) {
        close();
        throw;
    } catch (const std::exception& error) {
        const std::exception_ptr cause = std::current_exception();
        close();
        throw PersistenceError(
            "Cannot open the transfer checkpoint at " + path_.string() + ": " + error.what() +
                ". Choose another writable destination, or preserve this checkpoint and contact "
                "support.",
            cause);
    }
}

void TransferJournal::close() {
    std::lock_guard guard(_lock);
    std::exception_ptr failure;
    // The database is closed before the lock is released, so another process can take the lock
    // only after our last write is committed and our connection gone.
    if (_connection) {
        try {
            _connection->close();
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        _connection.reset();
    }
    if (_lock_stream.is_open()) {
        try {
            if (_locked) {
                _lock_stream.seek(0, SEEK_SET);
                if (::flock(_lock_stream.get(), LOCK_UN) != 0) throw OsError::from_errno("flock");
            }
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        _locked = false;
        try {
            _lock_stream.close();
        } catch (const std::exception&) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

fs::path TransferJournal::_relative_path(const fs::path& path) const {
    const fs::path canonical = resolved_path(path);
    auto part = canonical.begin();
    for (const fs::path& root_part : dest_root_) {
        if (part == canonical.end() || *part != root_part)
            throw PersistenceError("A checkpoint output would leave the destination folder.");
        ++part;
    }
    fs::path relative;
    for (; part != canonical.end(); ++part) relative /= *part;
    return relative.empty() ? fs::path(".") : relative;
}

SqliteDatabase& TransferJournal::connection() {
    if (!_connection) throw std::logic_error("The transfer checkpoint is not open.");
    return *_connection;
}

}  // namespace ky::copy_records
