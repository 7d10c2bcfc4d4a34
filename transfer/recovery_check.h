#pragma once
// The re-check of earlier copies during preparation, in two stages: the run's thread asks the
// phone about each candidate in turn while the thread "recovery-check" re-hashes the copies of
// the candidates before it. Each phone round trip thereby overlaps the reading of the copies,
// which is where the time of a second run over thousands of files goes.
//
// The findings are those of checking each candidate in order on one thread, handed out once
// every candidate was checked.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transfer/transfer_journal.h"

namespace ky::pull_engine {

struct RecoveryFindings {
    // Phone path to the absolute paths of its intact outputs, and to the revision they were checked at.
    std::map<std::string, std::vector<std::string>> resumed;
    std::map<std::string, std::string> source_revisions;
    // Phone path to an intact saved original and the revision it was checked at.
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> existing;
    // Phone path of a candidate the phone no longer has to the absolute paths of its intact
    // earlier copy: this variant's outputs, else a saved original, else the intact outputs of
    // another variant (the JPEG alone of a run that converted). One without is not here.
    std::map<std::string, std::vector<std::string>> gone;
    // Phone path of a candidate to be copied again to the outputs of an intact copy of another
    // kind (another variant's) at the revision the phone gave: kept only if the phone loses the
    // file during the run.
    std::map<std::string, std::vector<std::string>> other_copies;
    // Candidates to be copied again with a copy recorded at the revision the phone gave, none of
    // which is intact: until the run saves them, no copy of them is on the PC.
    std::set<std::string> damaged;
    // The recorded revision at which each of those copies was checked.
    std::map<std::string, std::string> gone_revisions;
    // While the run converts: phone path of a HEIC candidate that is to be copied again or taken
    // up from its saved original (on the phone or gone) to the intact JPEG an earlier run made of
    // it, and the revision it was checked at. The photo's own JPEG, taken up with the original
    // instead of a second one made beside it.
    std::map<std::string, std::pair<std::string, std::string>> jpegs;
    // What the checkpoint keeps of this check: the candidates with an intact copy, and those whose
    // every copy recorded at a revision (the phone's, or for one it no longer has, each recorded
    // one) is damaged or missing.
    copy_records::CopyFindings copies;
    // Scanned bytes of the candidates that must be copied again.
    std::uintmax_t needed = 0;
};

class RecoveryCheck {
public:
    // `converts`: the run converts HEIC photos, so the JPEGs earlier runs made are looked for.
    RecoveryCheck(copy_records::TransferJournal& journal, std::string variant, bool converts = false);
    // Waits for the candidate being hashed, if any, and drops the rest.
    ~RecoveryCheck();
    RecoveryCheck(const RecoveryCheck&) = delete;
    RecoveryCheck& operator=(const RecoveryCheck&) = delete;

    // Queues one candidate with what the phone reports of it now: whether its size is still the
    // scanned one, and its revision. Waits
    // while the hashing is far behind, so memory stays bounded. Throws the hashing thread's
    // error, if it failed.
    void add(std::string remote, std::int64_t scanned_size, bool same_size_on_phone,
             std::optional<std::string> revision);
    // Queues one candidate that the phone no longer has. Its copy is checked at the revision
    // recorded with it, since the phone has none to give; it needs no bytes, as nothing can be
    // copied. Throws as add does.
    void add_gone(std::string remote, std::int64_t scanned_size);

    // Waits until every queued candidate is checked and returns the findings, or throws the
    // error that ended the hashing (a stop request, a checkpoint error).
    RecoveryFindings finish();

private:
    struct Candidate {
        std::string remote;
        std::int64_t scanned_size;
        bool same_size_on_phone;
        std::optional<std::string> revision;
        bool gone = false;  // the phone no longer has it
    };

    void queue(Candidate candidate);
    void hash_candidates();
    void check(const Candidate& candidate);
    void check_gone(const Candidate& candidate);
    void find_jpeg(const std::string& remote, std::int64_t size, const std::string& revision);
    void throw_if_failed();

    copy_records::TransferJournal& journal_;
    const std::string variant_;
    const bool converts_;
    RecoveryFindings findings_;  // written by the hashing thread only, until it has ended

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Candidate> queue_;
    bool closed_ = false;     // no more candidates: the thread ends once the queue is empty
    bool abandoned_ = false;  // the caller gave up: the thread ends after its current candidate
    bool busy_ = false;
    std::exception_ptr error_;
    std::jthread thread_;
};

}  // namespace ky::pull_engine
