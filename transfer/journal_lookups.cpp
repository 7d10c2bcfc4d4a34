// The journal's reuse lookups and its recording of verified copies.

#include <sys/stat.h>

#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "transfer/checkpoint_outputs.h"
#include "transfer/persistence_error.h"
#include "transfer/sqlite_database.h"
#include "transfer/stored_output.h"
#include "transfer/transfer_journal.h"
#include "transfer/utc_timestamp.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace ky::copy_records {
namespace {

// Carries whatever the cancel hook threw past the handlers of an operation, which turn other
// failures into answers or PersistenceError; the operation rethrows the original at its edge.
// Deliberately not a std::exception.
struct HookFailure {
    // Set from std::current_exception() inside a handler, so it is not null when an operation
    // rethrows it.
    std::exception_ptr error;
};

// The file's size as the system reports it (following links), as OsError when it cannot.
std::int64_t measured_size(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw OsError::from_errno();
    return static_cast<std::int64_t>(info.st_size);
}

// A row as a lookup reads it. Sizes and revisions compare only with values of their own kind.
struct StoredRow {
    // The result of comparing the stored size with the caller's; the stored size itself is not
    // kept.
    bool size_matches = false;
    std::optional<std::string> outputs;
    std::optional<std::string> revision;  // stored text; a NULL is nothing
    bool revision_is_text = false;

    bool revision_matches(const std::optional<std::string>& wanted) const {
        // An absent `wanted` matches nothing, not even a NULL in the row. The flag is tested first
        // because it is true only for a column that is not NULL, and then `revision` holds a value
        // to dereference.
        return revision_is_text && wanted && *revision == *wanted;
    }
};

// Compares by the type SQLite stored, without converting text: for 4096, an integer 4096 and a
// real 4096.0 match, while the text '4096' and NULL do not.
bool column_equals(const SqliteStatement& row, int column, std::int64_t value) {
    switch (row.column_type(column)) {
        case SQLITE_INTEGER:
            return row.column_int64(column) == value;
        case SQLITE_FLOAT:
            return row.column_double(column) == static_cast<double>(value);
        default:
            return false;
    }
}

// Reads "source_size, outputs, source_revision" (outputs only when `with_outputs`).
StoredRow read_row(const SqliteStatement& row, std::int64_t source_size, bool with_outputs) {
    StoredRow stored;
    stored.size_matches = column_equals(row, 0, source_size);
    // The revision's position depends on the query: column 2 after the outputs, column 1 without
    // them. `with_outputs` must therefore agree with the SELECT that produced the row, or the
    // outputs text would be taken for the revision.
    int column = 1;
    if (with_outputs) {
        if (row.column_type(column) != SQLITE_NULL) stored.outputs = row.column_text(column);
        ++column;
    }
    if (row.column_type(column) != SQLITE_NULL) stored.revision = row.column_text(column);
    stored.revision_is_text = row.column_type(column) == SQLITE_TEXT;
    return stored;
}

// The outputs text of a row as JSON, or a discarded value when it is not JSON.
json parse_outputs(const std::optional<std::string>& text) {
    // A discarded value is not an array, so the callers' is_array() test turns away a NULL column,
    // broken JSON and JSON of another shape alike, with no exception to handle.
    if (!text) return json(json::value_t::discarded);
    return json::parse(*text, nullptr, false);
}

// Keeps one row for each device, remote and variant. Saving the same three again replaces the
// size, outputs, time and revision together, so a row never mixes the outputs of one copy with the
// revision of another. The order of the columns here fixes the bind numbers in record_success().
constexpr const char* UPSERT =
    "INSERT INTO completed\n"
    "(device, remote, variant, source_size, outputs, completed_at, source_revision)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(device, remote, variant) DO UPDATE SET\n"
    "source_size=excluded.source_size, outputs=excluded.outputs,\n"
    "completed_at=excluded.completed_at, source_revision=excluded.source_revision";

}  // namespace

// Runs `read` on the connection with the lock held, and turns a SqliteError from opening,
// preparing or stepping into PersistenceError. Callbacks copy what they need into plain values,
// because the lock is gone once this returns. The callers hash files only after that, so a long
// hash does not keep other threads from the journal.
template <typename Read>
auto TransferJournal::read_checkpoint(Read&& read) {
    std::lock_guard guard(_lock);
    try {
        return read(connection());
    } catch (const SqliteError& error) {
        throw PersistenceError(std::string("Cannot read the transfer checkpoint: ") + error.what(),
                               std::current_exception());
    }
}

// Hashes with the journal's cancel hook, if one is set. The lookups that reach this must catch
// HookFailure and rethrow what it carries, or the wrapper itself would escape to their callers.
std::string TransferJournal::hash(const fs::path& path) const {
    if (!_check_cancel) return file_sha256(path);
    return file_sha256(path, [this] {
        try {
            _check_cancel();
        } catch (...) {
            // Without the wrapper, a hook that threw an OsError would look like an unreadable
            // file: the lookup would answer "no intact copy" and carry on instead of stopping.
            throw HookFailure{std::current_exception()};
        }
    });
}

// Compares a file with its recorded size and digest. A file that cannot be measured or read throws
// OsError rather than returning false, so callers have to handle both outcomes.
bool TransferJournal::is_intact(const fs::path& joined, const json& element) const {
    // The size goes first because it costs one stat: a file recorded with 1000 bytes that now has
    // 900 is rejected without being read.
    if (!same_size(stored_field(element, "size"), measured_size(joined))) return false;
    const std::string digest = hash(joined);
    const json& stored = stored_field(element, "sha256");
    // The type test must come before get_ref, which throws a JSON exception on a value that is not
    // a string, and the lookups do not catch that.
    return stored.is_string() && stored.get_ref<const std::string&>() == digest;
}

// Answers from the row alone, without looking at the output files. An empty result can mean no
// device id, no row, another source size or a NULL revision. One step is enough, since the upsert
// keeps a single row per device, remote and variant.
std::optional<std::string> TransferJournal::recorded_revision(const std::string& remote,
                                                              std::int64_t source_size,
                                                              const std::string& variant) {
    if (device_id_.empty()) return std::nullopt;
    const std::optional<StoredRow> row = read_checkpoint([&](SqliteDatabase& database)
                                                             -> std::optional<StoredRow> {
        SqliteStatement query = database.prepare(
            "SELECT source_size, source_revision FROM completed WHERE device=? AND remote=? AND variant=?");
        query.bind(1, device_id_), query.bind(2, remote), query.bind(3, variant);
        if (!query.step()) return std::nullopt;
        return read_row(query, source_size, false);
    });
    if (!row || !row->size_matches) return std::nullopt;
    return row->revision;
}

// True when some variant was recorded for this remote at this size, whatever its revision and
// whether or not its files still exist. It is no proof that a copy can be reused.
bool TransferJournal::has_any_record(const std::string& remote, std::int64_t source_size) {
    if (device_id_.empty()) return false;
    return read_checkpoint([&](SqliteDatabase& database) {
        SqliteStatement query =
            database.prepare("SELECT 1 FROM completed WHERE device=? AND remote=? AND source_size=? LIMIT 1");
        query.bind(1, device_id_), query.bind(2, remote), query.bind(3, source_size);
        return query.step();
    });
}

// Collects the revisions recorded at this size across the variants; two variants saved at the same
// revision give one entry. NULL, empty and non-text revisions are left out by the query. The order
// is unspecified, so callers must not take the first as the newest.
std::vector<std::string> TransferJournal::recorded_revisions(const std::string& remote,
                                                             std::int64_t source_size) {
    if (device_id_.empty()) return {};
    return read_checkpoint([&](SqliteDatabase& database) {
        SqliteStatement query = database.prepare(
            "SELECT DISTINCT source_revision FROM completed WHERE device=? AND remote=? AND source_size=? "
            "AND "
            "typeof(source_revision)='text' AND source_revision<>''");
        query.bind(1, device_id_), query.bind(2, remote), query.bind(3, source_size);
        std::vector<std::string> revisions;
        while (query.step()) revisions.push_back(query.column_text(0));
        return revisions;
    });
}

// Returns the outputs of one variant, all or none: with two recorded and the second altered, the
// result is empty although the first still matches. A damaged record or file only means that
// nothing can be reused, but a failure to read the database is raised outside the try block and
// reaches the caller as PersistenceError.
std::optional<std::vector<fs::path>> TransferJournal::validated_outputs(
    const std::string& remote, std::int64_t source_size, const std::string& variant,
    const std::optional<std::string>& source_revision) {
    if (device_id_.empty() || !source_revision || source_revision->empty()) return std::nullopt;
    const std::optional<StoredRow> row =
        read_checkpoint([&](SqliteDatabase& database) -> std::optional<StoredRow> {
            SqliteStatement query = database.prepare(
                "SELECT source_size, outputs, source_revision FROM completed WHERE device=? AND remote=? AND "
                "variant=?");
            query.bind(1, device_id_), query.bind(2, remote), query.bind(3, variant);
            if (!query.step()) return std::nullopt;
            return read_row(query, source_size, true);
        });
    if (!row || !row->size_matches || !row->revision_matches(source_revision)) return std::nullopt;

    try {
        const json outputs = parse_outputs(row->outputs);
        if (!outputs.is_array() || outputs.empty()) return std::nullopt;
        std::vector<fs::path> paths;
        for (const json& element : outputs) {
            const fs::path joined = dest_root_ / stored_path(element);
            // Called only for its exception, which rejects a path outside the destination. It has
            // to come before is_intact(), so that a record pointing elsewhere does not get that
            // file opened and hashed.
            _relative_path(joined);
            if (!is_intact(joined, element)) return std::nullopt;
            paths.push_back(joined);
        }
        return paths;
    } catch (const HookFailure& stop) {
        std::rethrow_exception(stop.error);
    } catch (const MalformedRecord&) {
    } catch (const PersistenceError&) {  // an output outside the root
    } catch (const OsError&) {           // a file that cannot be resolved, measured or read
    }
    return std::nullopt;
}

// Searches the rows of every variant for one output that `wanted` accepts and that is still
// intact. The other outputs of its row need not be intact, unlike in validated_outputs(). Callers
// check the device id and the revision beforehand.
std::optional<fs::path> TransferJournal::first_intact_output(
    const std::string& remote, std::int64_t source_size, const std::string& source_revision,
    const std::function<bool(const std::string& path, const json& element)>& wanted) {
    const std::vector<StoredRow> rows = read_checkpoint([&](SqliteDatabase& database) {
        SqliteStatement query = database.prepare(
            "SELECT source_size, outputs, source_revision FROM completed WHERE device=? AND remote=?");
        query.bind(1, device_id_), query.bind(2, remote);
        std::vector<StoredRow> found;
        while (query.step()) found.push_back(read_row(query, source_size, true));
        return found;
    });
    for (const StoredRow& row : rows) {
        if (!row.size_matches || !row.revision_matches(source_revision)) continue;
        // Inside the loop, so a malformed element or a missing file gives up the rest of its own
        // row only, and the next row is still tried.
        try {
            const json outputs = parse_outputs(row.outputs);
            if (!outputs.is_array()) continue;
            for (const json& element : outputs) {
                const std::string path = stored_path(element);
                // Filtering by name and recorded fields first avoids hashing files the caller
                // could not use.
                if (!wanted(path, element)) continue;
                const fs::path joined = dest_root_ / path;
                _relative_path(joined);
                if (is_intact(joined, element)) return joined;
            }
        } catch (const HookFailure& stop) {
            std::rethrow_exception(stop.error);
        } catch (const MalformedRecord&) {
        } catch (const PersistenceError&) {
        } catch (const OsError&) {
        }
    }
    return std::nullopt;
}

std::optional<fs::path> TransferJournal::saved_original(const std::string& remote, std::int64_t source_size,
                                                        const std::optional<std::string>& source_revision) {
    if (device_id_.empty() || !source_revision || source_revision->empty()) return std::nullopt;
    const std::string extension = lower_extension(remote);
    // The unconverted copy keeps the phone file's extension and exactly its size.
    const auto unconverted = [&](const std::string& path, const json& element) {
        // For a 2000-byte "A.HEIC", a recorded "A.heic" of 2000 bytes qualifies; "A.jpg" fails on
        // the extension, and a .heic of another size fails on the size.
        return lower_extension(path) == extension && same_size(stored_field(element, "size"), source_size);
    };
    return first_intact_output(remote, source_size, *source_revision, unconverted);
}

std::optional<fs::path> TransferJournal::converted_jpeg(const std::string& remote, std::int64_t source_size,
                                                        const std::string& source_revision) {
    if (device_id_.empty() || source_revision.empty()) return std::nullopt;
    const std::string extension = lower_extension(remote);
    // Other photos leave before the database is read. For a source that is itself a .jpg, the test
    // below would accept its plain copy as a conversion.
    if (extension != ".heic" && extension != ".heif") return std::nullopt;
    // Only a conversion records a ".jpg" output for a HEIC or HEIF photo.
    const auto jpeg = [](const std::string& path, const json&) { return lower_extension(path) == ".jpg"; };
    return first_intact_output(remote, source_size, source_revision, jpeg);
}

// Gives two separate answers: whether a row exists at this size and revision, in any variant, and
// the files of the first such row whose outputs are all intact. `recorded` set with `intact` unset
// means the photo was copied once but no complete set remains.
TransferJournal::CopiesAtRevision TransferJournal::copies_at_revision(const std::string& remote,
                                                                      std::int64_t source_size,
                                                                      const std::string& source_revision) {
    CopiesAtRevision found;
    if (device_id_.empty() || source_revision.empty()) return found;
    const std::vector<StoredRow> rows = read_checkpoint([&](SqliteDatabase& database) {
        SqliteStatement query = database.prepare(
            "SELECT source_size, outputs, source_revision FROM completed WHERE device=? AND remote=?");
        query.bind(1, device_id_), query.bind(2, remote);
        std::vector<StoredRow> read;
        while (query.step()) read.push_back(read_row(query, source_size, true));
        return read;
    });
    for (const StoredRow& row : rows) {
        if (!row.size_matches || !row.revision_matches(source_revision)) continue;
        // Set before the files are examined, so missing or changed outputs do not hide that the
        // copy was made.
        found.recorded = true;
        try {
            const json outputs = parse_outputs(row.outputs);
            if (!outputs.is_array() || outputs.empty()) continue;
            std::vector<fs::path> paths;
            for (const json& element : outputs) {
                const fs::path joined = dest_root_ / stored_path(element);
                _relative_path(joined);
                if (!is_intact(joined, element)) break;
                paths.push_back(joined);
            }
            // The break above leaves `paths` short. If the second of three outputs is not intact,
            // one path stands against three outputs, and the search moves on to the next row.
            if (paths.size() != outputs.size()) continue;
            found.intact = std::move(paths);
            return found;
        } catch (const HookFailure& stop) {
            std::rethrow_exception(stop.error);
        } catch (const MalformedRecord&) {
        } catch (const PersistenceError&) {  // an output outside the root
        } catch (const OsError&) {           // a file that cannot be resolved, measured or read
        }
    }
    return found;
}

// Measures and hashes the finished outputs, then saves them as one row. It must run after the
// files have their final names and contents, because later lookups compare against exactly what is
// read here. Without a device id nothing is recorded and no error is raised.
void TransferJournal::record_success(const std::string& remote, std::int64_t source_size,
                                     const std::string& variant, const std::vector<fs::path>& output_paths,
                                     const std::optional<std::string>& source_revision) {
    if (device_id_.empty()) return;
    try {
        std::vector<checkpoint_output> outputs;
        for (const fs::path& entry : output_paths) {
            checkpoint_output output;
            // Stored relative to the root; the lookups put `dest_root_` in front again.
            output.path = _relative_path(entry).string();
            // The output's own size, not `source_size`: the two differ for a converted photo, and
            // saved_original() relies on that difference.
            output.size = measured_size(entry);
            // Never stopped halfway: the outputs are already in the folder under their final
            // names, and a copy left without its row is copied again beside itself next time.
            output.sha256 = file_sha256(entry);
            outputs.push_back(std::move(output));
        }
        // Thrown inside the try block, so the caller sees it as a failed checkpoint save. It also
        // keeps rows with an empty list, which the lookups could never reuse, out of the table.
        if (outputs.empty()) throw std::invalid_argument("no verified outputs");
        const std::string outputs_text = outputs_json(outputs);

        // Taken only now, after the hashing, so that other threads can use the journal while large
        // files are read.
        std::lock_guard guard(_lock);
        SqliteDatabase& database = connection();
        database.write_transaction([&] {
            SqliteStatement upsert = database.prepare(UPSERT);
            upsert.bind(1, device_id_), upsert.bind(2, remote), upsert.bind(3, variant);
            upsert.bind(4, source_size), upsert.bind(5, outputs_text);
            upsert.bind(6, utc_timestamp(std::chrono::system_clock::now()));
            upsert.bind_optional(7, source_revision);
            upsert.step();
        });
    } catch (const HookFailure& stop) {
        std::rethrow_exception(stop.error);
    } catch (const OsError& error) {
        throw checkpoint_save_failed(error);
    } catch (const std::invalid_argument& error) {
        throw checkpoint_save_failed(error);
    } catch (const SqliteError& error) {
        throw checkpoint_save_failed(error);
    }
}

}  // namespace ky::copy_records
