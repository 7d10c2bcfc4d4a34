#include "transfer/saved_copies.h"

#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "transfer/sqlite_database.h"
#include "transfer/stored_output.h"
#include "transfer/transfer_journal.h"

namespace fs = std::filesystem;

namespace ky::copy_records {
namespace {

// A recorded output path stays inside the destination: relative, without "..".
bool inside_destination(const fs::path& path) {
    if (path.empty() || path.has_root_path()) return false;
    for (const fs::path& part : path)
        if (part == "..") return false;
    return true;
}

// Whether a row's outputs name a file that is there with its recorded size, trying them in
// recorded order. A row that cannot be read (not JSON, an element of the wrong form, a path that
// leaves the destination, a file that is missing or cannot be looked at) counts as not there.
bool row_still_saved(const fs::path& state_dir, const std::string& outputs_text) {
    const nlohmann::json outputs = nlohmann::json::parse(outputs_text, nullptr, /*allow_exceptions=*/false);
    if (!outputs.is_array()) return false;
    try {
        for (const nlohmann::json& output : outputs) {
            const fs::path relative(stored_path(output));
            const nlohmann::json& size = stored_field(output, "size");
            // Unlike the journal's lookups, a true or false size is no size here.
            if (size.is_boolean() || !size.is_number()) return false;
            if (!inside_destination(relative)) return false;
            std::error_code error;
            const std::uintmax_t found = fs::file_size(state_dir / ".." / relative, error);
            if (error) return false;
            if (same_size(size, static_cast<std::int64_t>(found))) return true;
        }
    } catch (const MalformedRecord&) {
        return false;
    }
    return false;
}

// The rows of the phone, less those a check found damaged or missing as they stand (a mark is the
// row as it stood then). A database of a version before the marks has none to leave out.
constexpr const char* ROWS = "SELECT remote, source_size, outputs FROM completed WHERE device=?";
constexpr const char* ROWS_NOT_FOUND_DAMAGED =
    "SELECT remote, source_size, outputs FROM completed AS recorded WHERE device=? AND NOT EXISTS ("
    "SELECT 1 FROM damaged_copies AS mark WHERE mark.device=recorded.device "
    "AND mark.remote=recorded.remote AND mark.variant=recorded.variant "
    "AND mark.source_size IS recorded.source_size AND mark.outputs IS recorded.outputs "
    "AND mark.completed_at IS recorded.completed_at AND mark.source_revision IS recorded.source_revision)";

bool has_marks_table(SqliteDatabase& database) {
    SqliteStatement query =
        database.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='damaged_copies'");
    return query.step();
}

}  // namespace

std::set<ItemPair> still_saved_pairs(const fs::path& state_dir, const std::string& device, int busy_ms,
                                     const std::set<ItemPair>* only) {
    std::set<ItemPair> pairs;
    const fs::path database_path = state_dir / CHECKPOINT_FILE;
    // A database that cannot be looked at (a state folder without search permission) counts as
    // none, like an output file that cannot be looked at.
    std::error_code unseen;
    if (!fs::is_regular_file(database_path, unseen)) return pairs;
    std::vector<std::pair<ItemPair, std::string>> rows;
    {
        // Closed when this block ends, also when the query fails.
        SqliteDatabase database = SqliteDatabase::open_read_only(database_path, busy_ms);
        SqliteStatement query = database.prepare(has_marks_table(database) ? ROWS_NOT_FOUND_DAMAGED : ROWS);
        query.bind(1, std::string_view(device));
        while (query.step())
            rows.push_back({{query.column_text(0), query.column_int64(1)}, query.column_text(2)});
    }
    for (const auto& [pair, outputs] : rows)
        if ((!only || only->contains(pair)) && row_still_saved(state_dir, outputs)) pairs.insert(pair);
    return pairs;
}

std::set<std::string> still_saved_paths(const fs::path& state_dir, const std::string& device,
                                        const std::vector<ItemPair>& items, int busy_ms) {
    const std::set<ItemPair> wanted(items.begin(), items.end());
    std::set<std::string> found;
    if (wanted.empty()) return found;
    for (const auto& [remote, size] : still_saved_pairs(state_dir, device, busy_ms, &wanted))
        found.insert(remote);
    return found;
}

}  // namespace ky::copy_records
