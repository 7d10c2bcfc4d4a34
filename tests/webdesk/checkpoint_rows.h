#pragma once
// A destination's checkpoint database as a transfer leaves it, with rows written here, for the
// tests of the saved-state check and of what counts from it.

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "transfer/sqlite_database.h"

namespace ky::webdesk::testing {

// The journal's table as a transfer leaves it.
inline constexpr const char* COMPLETED_TABLE =
    "CREATE TABLE completed (device TEXT NOT NULL, remote TEXT NOT NULL, variant TEXT NOT NULL, "
    "source_size INTEGER NOT NULL, outputs TEXT NOT NULL, completed_at TEXT NOT NULL, source_revision TEXT, "
    "PRIMARY KEY (device, remote, variant))";

// Creates `state_dir` and an empty checkpoint in it.
inline void make_checkpoint(const std::filesystem::path& state_dir) {
    std::filesystem::create_directories(state_dir);
    copy_records::SqliteDatabase database =
        copy_records::SqliteDatabase::open(state_dir / "checkpoint.sqlite3", 1000);
    database.execute(COMPLETED_TABLE);
    database.close();
}

// One recorded copy; `outputs` is the JSON list of {path, size, sha256}.
inline void add_checkpoint_row(const std::filesystem::path& state_dir, const std::string& device,
                               const std::string& remote, std::int64_t size, const std::string& outputs,
                               const std::string& variant = "layout=0;jpeg=0;keep=0") {
    copy_records::SqliteDatabase database =
        copy_records::SqliteDatabase::open(state_dir / "checkpoint.sqlite3", 1000);
    copy_records::SqliteStatement insert = database.prepare(
        "INSERT INTO completed (device, remote, variant, source_size, outputs, completed_at) "
        "VALUES (?, ?, ?, ?, ?, '2026-05-01T09:30:12+00:00')");
    insert.bind(1, std::string_view(device));
    insert.bind(2, std::string_view(remote));
    insert.bind(3, std::string_view(variant));
    insert.bind(4, size);
    insert.bind(5, std::string_view(outputs));
    insert.step();
    database.close();
}

// One output of a row, as the engine records it.
inline std::string checkpoint_output(const std::string& path, std::int64_t size) {
    return nlohmann::json{{"path", path}, {"size", size}, {"sha256", "00"}}.dump();
}

}  // namespace ky::webdesk::testing
