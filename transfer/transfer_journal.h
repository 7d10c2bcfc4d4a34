#pragma once
// The checkpoint journal of one destination for one phone: an SQLite database of verified copies
// (`checkpoint.sqlite3`) beside a lock file (`transfer.lock`) in the destination's state folder.
// A later run reuses what it finds recorded and still intact; the lock keeps a second transfer,
// in this or any other process, off the same destination.
//
// States: constructed (nothing open) -> open() -> open and locked -> close() -> closed. A failed
// open() ends closed too. The lookups and record_success run only while open.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "transfer/file_descriptor.h"
#include "transfer/file_sha256.h"

namespace ky::copy_records {

class SqliteDatabase;

// The state folder's files.
inline constexpr const char* CHECKPOINT_FILE = "checkpoint.sqlite3";
inline constexpr const char* LOCK_FILE = "transfer.lock";

// What a check of earlier copies learned of the recorded copies of some phone files, for the
// checkpoint to keep: the quick check of what is still saved (saved_copies.h) only measures sizes,
// and would count a copy damaged at its size as saved at every start.
struct CopyFindings {
    // A phone file every copy of which recorded at `revision` was found damaged or missing.
    struct Damaged {
        std::string remote{};
        std::int64_t source_size = 0;
        std::string revision{};
    };
    std::vector<Damaged> damaged{};
    // Phone files (path, size) of which an intact copy was found.
    std::vector<std::pair<std::string, std::int64_t>> intact{};
};

class TransferJournal {
  public:
    // Resolves `dest_root` (resolved_path) and asks data_paths for its state folder; creates,
    // opens and locks nothing. An empty `device_id` makes every lookup answer nothing and
    // recording do nothing. `check_cancel` runs between the blocks of every hash (the engine's
    // pause and stop checkpoint); what it throws passes through every operation unchanged.
    // Throws what resolved_path or state_dir throw, unwrapped.
    TransferJournal(const std::filesystem::path& dest_root, std::string device_id,
                    CheckCancel check_cancel = {});
    // Closes when still open; a failure here goes unreported.
    ~TransferJournal();
    TransferJournal(const TransferJournal&) = delete;
    TransferJournal& operator=(const TransferJournal&) = delete;

    const std::filesystem::path& dest_root() const noexcept { return dest_root_; }
    const std::string& device_id() const noexcept { return device_id_; }
    // The state folder and the database file in it.
    const std::filesystem::path& directory() const noexcept { return directory_; }
    const std::filesystem::path& path() const noexcept { return path_; }

    // Creates the state folder, takes the lock, opens, checks and migrates the database. Call it
    // once, before any lookup. Throws PersistenceError (lock conflict; failed integrity check;
    // "Cannot open the transfer checkpoint at ...") after releasing everything it acquired.
    TransferJournal& open();
    // Closes the database, then releases the lock. A second call does nothing. Any thread; waits
    // for database work in progress. Throws the underlying OsError or SqliteError unwrapped.
    void close();

    // The canonical form of `path` relative to dest_root ("." for the root itself). Throws
    // PersistenceError "A checkpoint output would leave the destination folder." when it lies
    // outside, and OsError when it cannot be resolved.
    std::filesystem::path _relative_path(const std::filesystem::path& path) const;

    // The reuse lookups. Any thread. Each throws PersistenceError "Cannot read the transfer
    // checkpoint: ..." when the database fails; files are examined without holding the lock.

    // The revision stored for that file and variant, when the stored size matches.
    std::optional<std::string> recorded_revision(const std::string& remote, std::int64_t source_size,
                                                 const std::string& variant);
    // Every recorded output of that file and variant as absolute paths, in recorded order, when
    // size and revision match and every output is intact (inside the root, same size, same
    // SHA-256); otherwise nothing.
    std::optional<std::vector<std::filesystem::path>> validated_outputs(
        const std::string& remote, std::int64_t source_size, const std::string& variant,
        const std::optional<std::string>& source_revision = std::nullopt);
    // Whether a row of any variant exists for that file and size.
    bool has_any_record(const std::string& remote, std::int64_t source_size);
    // The revisions stored for that file and size in the rows of every variant, each once, in no
    // particular order: what a file the phone no longer has can be checked against.
    std::vector<std::string> recorded_revisions(const std::string& remote, std::int64_t source_size);
    // An intact recorded output of any variant that is the unconverted copy of the file (same
    // extension, the phone file's size), or nothing.
    std::optional<std::filesystem::path> saved_original(
        const std::string& remote, std::int64_t source_size,
        const std::optional<std::string>& source_revision = std::nullopt);
    // An intact recorded JPEG made from that file, a HEIC or HEIF photo, at that size and revision,
    // in the rows of every variant, or nothing: the photo's own JPEG, which a run that converts
    // takes up beside the original rather than make a second, identical one.
    std::optional<std::filesystem::path> converted_jpeg(const std::string& remote, std::int64_t source_size,
                                                        const std::string& source_revision);
    // What the rows of every variant hold of that file at that size and revision: whether any is
    // recorded, and the outputs (absolute paths, in recorded order) of the first whose every
    // output is intact. A copy of another kind (the JPEG alone, a copy in another layout) is an
    // intact copy of the phone's file all the same.
    struct CopiesAtRevision {
        bool recorded = false;
        std::optional<std::vector<std::filesystem::path>> intact;
    };
    CopiesAtRevision copies_at_revision(const std::string& remote, std::int64_t source_size,
                                        const std::string& source_revision);

    // Measures and hashes `output_paths` (outside the lock, and without the cancel check: a stop
    // waits for the row of files already in the folder), then inserts or replaces the row of
    // (device, remote, variant) in one transaction. Any thread. Throws PersistenceError: the
    // containment sentence for an output outside the root, else "Cannot save the transfer
    // checkpoint: <error>. Copied files are preserved. Check free space and destination
    // permissions before retrying."; nothing is written then.
    void record_success(const std::string& remote, std::int64_t source_size, const std::string& variant,
                        const std::vector<std::filesystem::path>& output_paths,
                        const std::optional<std::string>& source_revision = std::nullopt);

    // Keeps `findings` in one transaction: every row of a damaged file recorded at that revision
    // is marked as found damaged, as the row stands (a row written again since, by record_success
    // or by any other writer, no longer carries the mark), and the marks of a file found intact
    // go. Writes nothing when nothing changes. Any thread. Throws PersistenceError with the sentence
    // of record_success ("Cannot save the transfer checkpoint: ...").
    void note_copy_findings(const CopyFindings& findings);

  private:
    // The open connection; a lookup or recording on a journal that is not open is a programming
    // error (std::logic_error).
    SqliteDatabase& connection();
    // file_sha256 with `_check_cancel`, whose failures pass through the operations unchanged.
    std::string hash(const std::filesystem::path& path) const;
    // Size, then digest, of the file at `joined` against a stored output element. Throws OsError
    // when the file cannot be examined.
    bool is_intact(const std::filesystem::path& joined, const nlohmann::json& element) const;
    // The first output, in the rows of every variant at that size and revision, that `wanted`
    // accepts (by its stored path and element) and that is intact. A row it cannot read, or whose
    // wanted output is missing or unreadable, is skipped.
    std::optional<std::filesystem::path> first_intact_output(
        const std::string& remote, std::int64_t source_size, const std::string& source_revision,
        const std::function<bool(const std::string& path, const nlohmann::json& element)>& wanted);
    // Runs `read` on the connection under `_lock`, turning a database failure into the read error.
    template <typename Read>
    auto read_checkpoint(Read&& read);

    std::filesystem::path dest_root_;
    std::string device_id_;
    CheckCancel _check_cancel;
    std::filesystem::path directory_;
    std::filesystem::path path_;
    std::recursive_mutex _lock;
    std::unique_ptr<SqliteDatabase> _connection;
    FileDescriptor _lock_stream;
    bool _locked = false;
};

}  // namespace ky::copy_records
