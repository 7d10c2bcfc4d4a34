/*
 * Turns each SQLite status that is not a success into a thrown SqliteError, so callers handle only
 * values and exceptions. A connection is opened and given its busy timeout before anyone receives
 * it; statements prepared on it are bound, stepped row by row and read by column. A statement
 * keeps a plain pointer to its connection for error texts, so it must not be used after the
 * database is closed.
 */
#include "transfer/sqlite_database.h"

#include <climits>

namespace ky::copy_records {

SqliteStatement::SqliteStatement(sqlite3* connection, std::string_view sql)
    : connection_(connection), statement_(nullptr, &sqlite3_finalize) {
    sqlite3_stmt* raw = nullptr;
    const int status =
        sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // Owned before the status check, so no path out of the constructor leaks it.
    statement_.reset(raw);
    if (status != SQLITE_OK) fail(status);
}

void SqliteStatement::fail(int status) const {
    throw SqliteError(status, connection_ ? sqlite3_errmsg(connection_) : sqlite3_errstr(status));
}

void SqliteStatement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may die before step(). A
    // view with a null data pointer binds NULL, not empty text.
    const int status =
        sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (status != SQLITE_OK) fail(status);
}

void SqliteStatement::bind(int index, std::int64_t number) {
    const int status = sqlite3_bind_int64(statement_.get(), index, number);
    if (status != SQLITE_OK) fail(status);
}

void SqliteStatement::bind_optional(int index, const std::optional<std::string>& text) {
    if (text) return bind(index, std::string_view(*text));
    const int status = sqlite3_bind_null(statement_.get(), index);
    if (status != SQLITE_OK) fail(status);
}

bool SqliteStatement::step() {
    const int status = sqlite3_step(statement_.get());
    if (status == SQLITE_ROW) return true;
    if (status == SQLITE_DONE) return false;
    fail(status);
}

int SqliteStatement::column_type(int column) const {
    return sqlite3_column_type(statement_.get(), column);
}

std::int64_t SqliteStatement::column_int64(int column) const {
    return sqlite3_column_int64(statement_.get(), column);
}

double SqliteStatement::column_double(int column) const {
    return sqlite3_column_double(statement_.get(), column);
}

std::string SqliteStatement::column_text(int column) const {
    // The text is fetched before its size, because this call may convert the value to UTF-8 and
    // the byte count must be that of the result.
    const unsigned char* text = sqlite3_column_text(statement_.get(), column);
    const int size = sqlite3_column_bytes(statement_.get(), column);
    if (!text) {
        // A null pointer means either an SQL NULL or a failed allocation; only the error code
        // tells them apart.
        if (sqlite3_errcode(connection_) == SQLITE_NOMEM) fail(SQLITE_NOMEM);
        return {};
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

SqliteDatabase SqliteDatabase::open_with(const std::filesystem::path& path, int flags, int busy_timeout_ms) {
    sqlite3* raw = nullptr;
    // SQLite opens its database and journal files close-on-exec itself.
    const int status = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
    // SQLite usually hands back a connection even when opening fails, so it is owned first and
    // closed during the throw, after its message has been copied.
    SqliteDatabase database(raw);
    if (status != SQLITE_OK) throw SqliteError(status, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(status));
    const int timeout_status = sqlite3_busy_timeout(raw, busy_timeout_ms);
    if (timeout_status != SQLITE_OK) throw SqliteError(timeout_status, sqlite3_errmsg(raw));
    return database;
}

SqliteDatabase SqliteDatabase::open(const std::filesystem::path& path, int busy_timeout_ms) {
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy_timeout_ms);
}

SqliteDatabase SqliteDatabase::open_read_only(const std::filesystem::path& path, int busy_timeout_ms) {
    return open_with(path, SQLITE_OPEN_READONLY, busy_timeout_ms);
}

void SqliteDatabase::execute(std::string_view sql) {
    SqliteStatement statement = prepare(sql);
    // Any rows are discarded. Only the first statement in `sql` is compiled, so "A; B" would run A
    // alone.
    while (statement.step()) {
    }
}

void SqliteDatabase::close() {
    // Released first, so the destructor cannot close it again; a second close() finds nothing and
    // returns.
    sqlite3* raw = connection_.release();
    if (!raw) return;
    const int status = sqlite3_close_v2(raw);
    if (status != SQLITE_OK) throw SqliteError(status, sqlite3_errstr(status));
}

}  // namespace ky::copy_records
