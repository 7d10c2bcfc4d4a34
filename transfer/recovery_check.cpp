/*
 * Checks earlier copies on a second thread and sorts each candidate into the findings by what is
 * still intact on the PC. Candidates pass from the calling thread through a bounded queue to the
 * hashing loop, which asks the journal about one at a time and writes the results without a lock.
 * One mutex and one condition variable guard the queue, the flags and the error. The findings may
 * be read only after the hashing thread has been joined, so finish() comes last, after every add.
 */
#include "transfer/recovery_check.h"

#include "core/saturating.h"
#include "core/thread.h"

namespace ky::pull_engine {
namespace {

// Candidates the phone has answered for but that wait for their hash: enough to keep the
// hashing thread busy through a slow phone answer, few enough to stay small.
constexpr std::size_t QUEUE_LIMIT = 64;

}  // namespace

RecoveryCheck::RecoveryCheck(copy_records::TransferJournal& journal, std::string variant, bool converts)
    : journal_(journal), variant_(std::move(variant)), converts_(converts) {
    // Started in the body, once every member the loop uses has been constructed.
    thread_ = start_joinable_thread("recovery-check", [this] { hash_candidates(); });
}

RecoveryCheck::~RecoveryCheck() {
    {
        // The flag is set under the lock, so the thread cannot miss it between testing its wait
        // condition and going to sleep. A check already under way is not interrupted, and the join
        // waits for it.
        std::lock_guard guard(lock_);
        abandoned_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void RecoveryCheck::throw_if_failed() {
    if (error_) std::rethrow_exception(error_);
}

void RecoveryCheck::add(std::string remote, std::int64_t scanned_size, bool same_size_on_phone,
                        std::optional<std::string> revision) {
    queue({std::move(remote), scanned_size, same_size_on_phone, std::move(revision)});
}

void RecoveryCheck::add_gone(std::string remote, std::int64_t scanned_size) {
    queue({.remote = std::move(remote),
           .scanned_size = scanned_size,
           .same_size_on_phone = false,
           .revision = std::nullopt,
           .gone = true});
}

// With 64 candidates waiting, the next call blocks until the thread has taken one and finished
// checking it, as the thread notifies only then. An error also ends the wait; otherwise a caller
// facing a full queue would sleep forever once the thread had ended.
void RecoveryCheck::queue(Candidate candidate) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return error_ || queue_.size() < QUEUE_LIMIT; });
    throw_if_failed();
    queue_.push_back(std::move(candidate));
    changed_.notify_all();
}

// Call it once: it joins the thread and moves the findings out. After an error it throws before
// the join, which is then left to the destructor.
RecoveryFindings RecoveryCheck::finish() {
    {
        std::unique_lock guard(lock_);
        closed_ = true;
        changed_.notify_all();
        changed_.wait(guard, [this] { return error_ || (queue_.empty() && !busy_); });
        throw_if_failed();
    }
    thread_.join();
    return std::move(findings_);
}

void RecoveryCheck::hash_candidates() {
    while (true) {
        Candidate candidate;
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [this] { return abandoned_ || closed_ || !queue_.empty(); });
            // Closing alone does not end the loop: candidates still queued are checked first, and
            // only an empty queue lets it return.
            if (abandoned_ || queue_.empty()) return;
            candidate = std::move(queue_.front());
            queue_.pop_front();
            // Set under the same lock as the removal, so finish() never sees an empty queue and an
            // idle thread while the last candidate is still being checked.
            busy_ = true;
        }
        std::exception_ptr failed;
        try {
            check(candidate);
        } catch (...) {
            // Kept and handed over, since an exception leaving the thread's function would end the
            // process.
            failed = std::current_exception();
        }
        {
            std::lock_guard guard(lock_);
            busy_ = false;
            if (failed) error_ = failed;
        }
        changed_.notify_all();
        if (failed) return;
    }
}

void RecoveryCheck::check(const Candidate& candidate) {
    if (candidate.gone) return check_gone(candidate);
    // A changed size rules out every earlier copy: the journal is not asked, and the candidate
    // only adds its bytes to those needed.
    const bool same_size = candidate.same_size_on_phone;
    std::optional<std::vector<std::filesystem::path>> outputs;
    if (same_size) {
        outputs = journal_.validated_outputs(candidate.remote, candidate.scanned_size, variant_, candidate.revision);
    }
    std::optional<std::filesystem::path> original;
    if (!outputs && same_size) original = journal_.saved_original(candidate.remote, candidate.scanned_size, candidate.revision);
    if (outputs || original) findings_.copies.intact.emplace_back(candidate.remote, candidate.scanned_size);
    if (outputs) {
        auto& paths = findings_.resumed[candidate.remote];
        for (const auto& path : *outputs) paths.push_back(path.string());
        // A phone that gave no revision is recorded as an empty string.
        findings_.source_revisions[candidate.remote] = candidate.revision.value_or("");
    } else if (original) {
        findings_.existing[candidate.remote] = {original->string(), candidate.revision};
        find_jpeg(candidate.remote, candidate.scanned_size, candidate.revision.value_or(""));
    } else {
        findings_.needed = saturating_add(findings_.needed, static_cast<std::uintmax_t>(candidate.scanned_size));
        // A copy of another kind at the phone's revision is kept if the phone loses the file during
        // the run; when every copy recorded at that revision is damaged or missing, no copy of the
        // phone's file is on the PC until the run makes one.
        if (!same_size || !candidate.revision) return;
        find_jpeg(candidate.remote, candidate.scanned_size, *candidate.revision);
        const auto copies =
            journal_.copies_at_revision(candidate.remote, candidate.scanned_size, *candidate.revision);
        if (copies.intact) {
            auto& paths = findings_.other_copies[candidate.remote];
            for (const auto& path : *copies.intact) paths.push_back(path.string());
            findings_.copies.intact.emplace_back(candidate.remote, candidate.scanned_size);
        } else if (copies.recorded) {
            findings_.damaged.insert(candidate.remote);
            findings_.copies.damaged.push_back(
                {candidate.remote, candidate.scanned_size, *candidate.revision});
        }
    }
}

void RecoveryCheck::check_gone(const Candidate& candidate) {
    const std::string& remote = candidate.remote;
    const std::int64_t size = candidate.scanned_size;
    std::optional<std::vector<std::filesystem::path>> copy;
    std::string checked_at;
    // This variant's outputs come first, and only at a recorded revision that is not empty.
    if (const auto revision = journal_.recorded_revision(remote, size, variant_);
        revision && !revision->empty()) {
        copy = journal_.validated_outputs(remote, size, variant_, revision);
        checked_at = *revision;
    }
    const std::vector<std::string> revisions =
        copy ? std::vector<std::string>{} : journal_.recorded_revisions(remote, size);
    // Every revision is tried for a saved original before any is tried for another kind of copy.
    // With an original intact only at the second revision and a JPEG alone at the first, the
    // original is taken.
    for (const std::string& revision : revisions) {
        if (const auto original = journal_.saved_original(remote, size, revision)) {
            copy = std::vector<std::filesystem::path>{*original};
            checked_at = revision;
            find_jpeg(remote, size, revision);
            break;
        }
    }
    // Else a copy of another kind, such as the JPEG alone of a run that converted.
    for (auto revision = revisions.begin(); !copy && revision != revisions.end(); ++revision) {
        copy = journal_.copies_at_revision(remote, size, *revision).intact;
        if (copy) checked_at = *revision;
    }
    if (!copy) {
        // Every copy recorded at every revision with one was looked at, and none is intact.
        for (const std::string& revision : revisions)
            findings_.copies.damaged.push_back({remote, size, revision});
        return;
    }
    findings_.copies.intact.emplace_back(remote, size);
    auto& paths = findings_.gone[remote];
    for (const auto& path : *copy) paths.push_back(path.string());
    findings_.gone_revisions[remote] = checked_at;
}

void RecoveryCheck::find_jpeg(const std::string& remote, std::int64_t size, const std::string& revision) {
    if (!converts_) return;
    if (const auto jpeg = journal_.converted_jpeg(remote, size, revision))
        findings_.jpegs[remote] = {jpeg->string(), revision};
}

}  // namespace ky::pull_engine
