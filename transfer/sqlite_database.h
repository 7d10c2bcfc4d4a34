#pragma once
// A small owning wrapper over the sqlite3 C API: one connection, prepared statements with bound
// parameters only (no SQL is ever built from data), and every status translated once into
// SqliteError with SQLite's own message.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ky::copy_records {

// A failure reported by SQLite; what() is SQLite's message ("database is locked", "file is not
// a database", ...).
class SqliteError : public Error {
  public:
    SqliteError(int code, const std::string& message) : Error(message), code_(code) {}
    int code() const noexcept { return code_; }

  private:
    int code_;
};

class SqliteStatement {
  public:
    SqliteStatement(sqlite3* connection, std::string_view sql);

    // Parameters are numbered from 1, in the order of the statement's question marks.
    void bind(int index, std::string_view text);
    void bind(int index, std::int64_t number);
    void bind_optional(int index, const std::optional<std::string>& text);  // nothing binds NULL
    // Advances to the next row; false when the statement is done. Throws SqliteError.
    bool step();

    int column_type(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    // The column as text (a NULL as the empty text).
    std::string column_text(int column) const;

  private:
    [[noreturn]] void fail(int status) const;

    sqlite3* connection_;
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement_;
};

class SqliteDatabase {
  public:
    // Opens (creating when missing) the database file for reading and writing, usable from any
    // thread, waiting up to `busy_timeout_ms` for another connection's lock. Throws SqliteError.
    static SqliteDatabase open(const std::filesystem::path& path, int busy_timeout_ms);
    // Opens an existing database read-only.
    static SqliteDatabase open_read_only(const std::filesystem::path& path, int busy_timeout_ms);

    SqliteStatement prepare(std::string_view sql) { return SqliteStatement(connection_.get(), sql); }
    // Runs a statement without parameters to its end.
    void execute(std::string_view sql);
    // Runs `body` inside BEGIN IMMEDIATE ... COMMIT; when the body or the commit throws, rolls
    // back (a failed COMMIT may already have ended the transaction) and lets the error through.
    template <typename Body>
    void write_transaction(Body&& body) {
        execute("BEGIN IMMEDIATE");
        try {
            body();
            execute("COMMIT");
        } catch (...) {
            try {
                execute("ROLLBACK");
            } catch (const SqliteError&) {
            }
            throw;
        }
    }
    // Closes the connection; the object is empty afterwards. Throws SqliteError.
    void close();

  private:
    struct Closer {
        void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
    };
    static SqliteDatabase open_with(const std::filesystem::path& path, int flags, int busy_timeout_ms);
    explicit SqliteDatabase(sqlite3* connection) : connection_(connection) {}

    std::unique_ptr<sqlite3, Closer> connection_;
};

}  // namespace ky::copy_records
