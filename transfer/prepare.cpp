// Preparation of a run, on the run's thread before any worker exists: the destination, the
// phone's identity, the checkpoint journal, the recovery check of earlier copies, free space and
// a write check.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

#include "core/error.h"
#include "core/saturating.h"
#include "core/unique_fd.h"
#include "device/native_device_error.h"
#include "transfer/control_point.h"
#include "transfer/engine_constants.h"
#include "transfer/engine_session.h"
#include "transfer/local_paths.h"
#include "transfer/pull_file.h"
#include "transfer/recovery_check.h"
#include "transfer/resolved_path.h"
#include "transfer/transfer_controller.h"
#include "transfer/transfer_journal.h"

namespace ky::pull_engine {
namespace {

constexpr double GIB = 1073741824.0;
constexpr const char* WRITE_CHECK_PREFIX = ".ky-write-check-";
constexpr const char* WRITE_CHECK_TEXT = "Kestrelyn write check";
// How the engine names its temporary output files (".ky-<random>.partial").
constexpr const char* PARTIAL_PREFIX = ".ky-";
constexpr const char* PARTIAL_SUFFIX = ".partial";

std::string gib_text(std::uintmax_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / GIB);
    return text;
}

std::string random_suffix() {
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno("Could not make a random file name");
        }
        got += static_cast<std::size_t>(n);
    }
    std::string text;
    for (unsigned char b : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// Proves that the destination accepts a new file: one created exclusively, written, synced and
// removed again, also when a step fails (whose error then follows the removal).
void write_check(const std::string& dest_root) {
    int fd = -1;
    std::string path;
    for (int attempt = 0; fd < 0; ++attempt) {
        path = (std::filesystem::path(dest_root) / (WRITE_CHECK_PREFIX + random_suffix())).string();
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
            throw OsError::from_errno("Cannot write to the destination folder " + dest_root);
        }
    }
    std::exception_ptr failed;
    const std::string text = WRITE_CHECK_TEXT;
    std::size_t written = 0;
    while (!failed && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = std::make_exception_ptr(OsError::from_errno("Cannot write to the destination folder " + dest_root));
        else written += static_cast<std::size_t>(n);
    }
    if (!failed && ::fsync(fd) != 0) {
        failed = std::make_exception_ptr(OsError::from_errno("Cannot write to the destination folder " + dest_root));
    }
    if (::close(fd) != 0 && !failed) {
        failed = std::make_exception_ptr(OsError::from_errno("Cannot write to the destination folder " + dest_root));
    }
    if (::unlink(path.c_str()) != 0 && !failed) {
        failed = std::make_exception_ptr(OsError::from_errno("Cannot remove the write check file " + path));
    }
    if (failed) std::rethrow_exception(failed);
}

// Removes a temporary output file unless its writer still holds its lock: another transfer, to a
// destination that contains this folder, may be writing or converting it right now. The file is
// removed while locked, and only when the name still leads to the file that was locked.
void remove_unless_in_use(const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file && errno == EACCES) file.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) return;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return;
    struct stat locked {}, named {};
    if (::fstat(file.get(), &locked) != 0 || !S_ISREG(locked.st_mode)) return;
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != locked.st_dev || named.st_ino != locked.st_ino) return;
    ::unlink(path.c_str());
}

// A run that was killed leaves its temporary output files (and perhaps its write check) behind,
// and nothing else would ever remove them. While the journal's lock is held no other transfer
// writes to this destination; but one to a destination that contains it may write to the same
// folders, so a temporary file whose lock is held is in use, never stale. Only regular files
// directly in those folders go, and only in folders that lie inside the destination root.
void remove_stale_partials(const std::string& dest_root, const std::set<std::string>& folders) {
    std::error_code ec;
    const auto root = copy_records::resolved_path(dest_root);
    // A run killed between creating and removing its write check leaves that file in the root.
    std::filesystem::directory_iterator root_entries(root, ec);
    for (const auto& entry : ec ? std::filesystem::directory_iterator() : root_entries) {
        if (!entry.path().filename().string().starts_with(WRITE_CHECK_PREFIX)) continue;
        if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
        std::filesystem::remove(entry.path(), ec);
    }
    for (const auto& folder : folders) {
        std::filesystem::path real;
        try {
            real = copy_records::resolved_path(folder);
        } catch (const std::exception&) {
            continue;
        }
        const auto [root_end, real_end] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
        if (root_end != root.end()) continue;  // a link out of the destination: not ours to clean
        std::filesystem::directory_iterator entries(real, ec);
        if (ec) continue;
        for (const auto& entry : entries) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(PARTIAL_PREFIX) || !name.ends_with(PARTIAL_SUFFIX)) continue;
            if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
            remove_unless_in_use(entry.path());
        }
    }
}

}  // namespace

void TransferController::_prepare() {
    const auto checkpoint = [this] { _control_point(&_stop_event, &_pause_event, *_clock); };

    std::error_code ec;
    std::filesystem::create_directories(dest_root, ec);
    if (ec) throw OsError(ec.value(), "Cannot create the destination folder " + dest_root + ": " + ec.message());

    if (convert_heic && !_HEIC_OK) throw Error("JPEG conversion is unavailable. Turn it off or reinstall Kestrelyn.");

    if (!device_id && !items.empty()) {
        _retrying_session(std::nullopt, [this](AfcObject& service) { device_id = service._kestrelyn_device_id; });
        if (!device_id || device_id->empty()) {
            device_id.reset();
            throw Error("The iPhone could not be identified. Scan again before transferring.");
        }
    }

    auto journal = std::make_shared<copy_records::TransferJournal>(dest_root, device_id.value_or(""), checkpoint);
    journal->open();
    _journal = journal;

    std::uintmax_t needed = 0;
    std::vector<transfer_item> candidates;
    std::set<std::string> folders;
    for (const auto& [remote, size] : items) {
        checkpoint();
        // Refuses an unsafe phone path before anything is re-checked or copied.
        folders.insert(std::filesystem::path(_compute_local_path(dest_root, remote, flatten)).parent_path().string());
        const auto revision = _journal->recorded_revision(remote, size, _variant);
        if ((revision && !revision->empty()) || _journal->has_any_record(remote, size)) {
            candidates.emplace_back(remote, size);
        } else {
            needed = saturating_add(needed, static_cast<std::uintmax_t>(size));
        }
    }
    if (!candidates.empty()) {
        // One candidate per step: after a dropped connection the check goes on with the candidate
        // it was asking about, and the copies hashed so far stay hashed.
        RecoveryCheck check(*_journal, _variant, convert_heic);
        std::size_t next = 0;
        _resuming_session([&](AfcObject& service) {
            checkpoint();
            const auto& [remote, size] = candidates[next];
            std::optional<phone_bridge::afc_file_info> info;
            try {
                info = service.stat(remote);
            } catch (const std::exception&) {
                // A file deleted on the phone since the scan concerns that file alone.
                if (!device_link::is_missing_path(std::current_exception())) throw;
            }
            if (info)
                check.add(remote, size, info->size() == size, _source_revision(*info));
            else
                check.add_gone(remote, size);
            return ++next < candidates.size();
        });
        RecoveryFindings findings = check.finish();
        needed = saturating_add(needed, findings.needed);
        _resumed = std::move(findings.resumed);
        _source_revisions = std::move(findings.source_revisions);
        _existing = std::move(findings.existing);
        _gone_copies = std::move(findings.gone);
        _other_copies = std::move(findings.other_copies);
        _gone_revisions = std::move(findings.gone_revisions);
        _saved_jpegs = std::move(findings.jpegs);
        {
            std::lock_guard lock(_lock);
            _damaged_copies = std::move(findings.damaged);
        }
        // Kept beyond this run, for every later judge of what is on the PC. A checkpoint that
        // cannot take it could not take the rows of this run's copies either, so the run ends here.
        _journal->note_copy_findings(findings.copies);
    }

    _expect_reads();

    // A saved original from a run with another layout gets its JPEG beside it, also one the
    // phone no longer has.
    if (convert_heic) {
        for (const auto& [remote, original] : _existing) {
            folders.insert(std::filesystem::path(original.first).parent_path().string());
        }
        for (const auto& [remote, kept] : _gone_copies) {
            folders.insert(std::filesystem::path(kept.front()).parent_path().string());
        }
    }
    remove_stale_partials(dest_root, folders);

    const std::uintmax_t free = _free_bytes ? _free_bytes(dest_root) : std::filesystem::space(dest_root).available;
    // Sizes come from the phone: a sum that reached the limit is more than any disk holds.
    if (free < needed || needed == std::numeric_limits<std::uintmax_t>::max()) {
        throw OsError(ENOSPC, "The destination needs " + gib_text(needed) + " GB for the remaining original files, but only " +
                                  gib_text(free) + " GB is free. Choose another folder or free up space.");
    }

    write_check(dest_root);

    _safe(log_callback, "Recovery check: " +
                            with_thousands(static_cast<std::int64_t>(_resumed.size() + _existing.size() +
                                                                     _gone_copies.size())) +
                            " verified files can be reused.");
}

}  // namespace ky::pull_engine
