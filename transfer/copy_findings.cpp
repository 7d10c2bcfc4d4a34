// The journal's marks of recorded copies found damaged or missing. A mark is the row as it stood
// when the check found its copy wrong; the quick check of what is still saved leaves out every row
// that still stands so (saved_copies.cpp), and a row written again is no longer the marked one.

#include <set>
#include <utility>
#include <vector>

#include "transfer/persistence_error.h"
#include "transfer/sqlite_database.h"
#include "transfer/transfer_journal.h"

namespace ky::copy_records {
namespace {

// Every row of the file at that size recorded at that revision: the rows the check looked at.
constexpr const char* MARK =
    "INSERT OR REPLACE INTO damaged_copies\n"
    "(device, remote, variant, source_size, outputs, completed_at, source_revision)\n"
    "SELECT device, remote, variant, source_size, outputs, completed_at, source_revision FROM completed\n"
    "WHERE device=? AND remote=? AND source_size=? AND typeof(source_revision)='text' AND source_revision=?";

using FilePair = std::pair<std::string, std::int64_t>;

}  // namespace

void TransferJournal::note_copy_findings(const CopyFindings& findings) {
    if (device_id_.empty() || (findings.damaged.empty() && findings.intact.empty())) return;
    std::lock_guard guard(_lock);
    try {
        SqliteDatabase& database = connection();
        // Most runs find every copy intact and nothing marked: they write nothing.
        std::set<FilePair> marked;
        {
            SqliteStatement query =
                database.prepare("SELECT DISTINCT remote, source_size FROM damaged_copies WHERE device=?");
            query.bind(1, device_id_);
            while (query.step()) marked.emplace(query.column_text(0), query.column_int64(1));
        }
        std::vector<FilePair> cleared;
        for (const FilePair& file : findings.intact)
            if (marked.contains(file)) cleared.push_back(file);
        if (cleared.empty() && findings.damaged.empty()) return;

        database.write_transaction([&] {
            for (const auto& [remote, size] : cleared) {
                SqliteStatement clear = database.prepare(
                    "DELETE FROM damaged_copies WHERE device=? AND remote=? AND source_size=?");
                clear.bind(1, device_id_), clear.bind(2, remote), clear.bind(3, size);
                clear.step();
            }
            for (const CopyFindings::Damaged& damaged : findings.damaged) {
                SqliteStatement mark = database.prepare(MARK);
                mark.bind(1, device_id_), mark.bind(2, damaged.remote);
                mark.bind(3, damaged.source_size), mark.bind(4, damaged.revision);
                mark.step();
            }
        });
    } catch (const SqliteError& error) {
        throw checkpoint_save_failed(error);
    }
}

}  // namespace ky::copy_records
