#pragma once
// Helpers for the checkpoint journal's tests: files in a destination and a second, independent
// connection to the checkpoint database.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "transfer/persistence_error.h"
#include "transfer/sqlite_database.h"
#include "transfer/transfer_journal.h"

namespace ky::copy_records::testing {

inline std::filesystem::path write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Column names of the table `completed`, in order.
inline std::vector<std::string> completed_columns(const std::filesystem::path& database_path) {
    SqliteDatabase database = SqliteDatabase::open_read_only(database_path, 1000);
    SqliteStatement query = database.prepare("PRAGMA table_info(completed)");
    std::vector<std::string> names;
    while (query.step()) names.push_back(query.column_text(1));
    return names;
}

// One stored row as text, NULL as nothing.
struct RowText {
    std::string outputs;
    std::string completed_at;
    std::optional<std::string> source_revision;
    std::int64_t source_size = 0;
};

inline std::vector<RowText> stored_rows(const std::filesystem::path& database_path) {
    SqliteDatabase database = SqliteDatabase::open_read_only(database_path, 1000);
    SqliteStatement query = database.prepare(
        "SELECT outputs, completed_at, source_revision, source_size FROM completed ORDER BY rowid");
    std::vector<RowText> rows;
    while (query.step()) {
        RowText row{query.column_text(0), query.column_text(1), std::nullopt, query.column_int64(3)};
        if (query.column_type(2) != SQLITE_NULL) row.source_revision = query.column_text(2);
        rows.push_back(row);
    }
    return rows;
}

// Writes a row directly, as another program (or an older version) might have left it.
inline void insert_row(const std::filesystem::path& database_path, const std::string& device,
                       const std::string& remote, const std::string& variant, std::int64_t size,
                       const std::string& outputs, const std::optional<std::string>& revision) {
    SqliteDatabase database = SqliteDatabase::open(database_path, 1000);
    SqliteStatement insert = database.prepare(
        "INSERT INTO completed (device, remote, variant, source_size, outputs, completed_at, "
        "source_revision) "
        "VALUES (?, ?, ?, ?, ?, '2024-05-01T09:30:12+00:00', ?)");
    insert.bind(1, std::string_view(device)), insert.bind(2, std::string_view(remote));
    insert.bind(3, std::string_view(variant)), insert.bind(4, size),
        insert.bind(5, std::string_view(outputs));
    insert.bind_optional(6, revision);
    insert.step();
    database.close();
}

// What `call` throws, as the PersistenceError's text; fails the test when it throws nothing.
template <typename Call>
std::string persistence_error_text(Call&& call) {
    try {
        call();
    } catch (const PersistenceError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no PersistenceError";
    return {};
}

}  // namespace ky::copy_records::testing
