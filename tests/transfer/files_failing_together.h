#pragma once
// The last files of a run of three workers failing together, over the in-memory phone, in an order
// that is forced rather than raced: every read of a lost file loses its session, so each is read
// three times, as often as the engine reads a file that keeps losing it, and then fails for good.
// Each time, its read is held until every lost file is in a worker's hands at the same attempt.
// After the first two attempts, no session opens again until every worker that lost one asks for a
// new one: each has seen its file back in the queue and said it reconnects before any of them can
// take a file. At the last attempt, the worker whose read fails first gives up while the others
// still hold their files, which are held until it has said how its connection ended.
//
// Kept files wait at their first read until the last attempt has begun, so that their workers take
// no lost file meanwhile; with them, no worker is left with nothing to hold when the lost files
// come back to the queue. The last attempt also waits until the run has saved every other file.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/thread.h"
#include "tests/support/fake_phone.h"
#include "tests/support/threads.h"
#include "tests/transfer/worker_bench.h"
#include "transfer/engine_constants.h"

namespace ky::pull_engine::testing {

// The two lines of a worker that gives up with an error.
inline const std::string CARRY_ON =
    "One transfer connection couldn't open, so the others carry on. Details: ";
inline const std::string ENDED = "A transfer connection ended with no file left to copy. Details: ";

// How many of the lines start with `head`.
inline std::size_t starting_with(const std::vector<std::string>& lines, const std::string& head) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(head); }));
}

// The runs of the cases, named by the phone files of /DCIM/100APPLE in the order of the queue: the
// lost files, the kept ones, and the others, which are saved at once. Two lost files leave the
// third worker one of the others to hold; three are preceded by every other file, which the
// workers have saved by the time they all hold a lost one.
struct LastFilesCase {
    const char* name;
    std::vector<std::string> queue;
    std::vector<std::string> lost;
    std::vector<std::string> kept;

    static std::vector<std::string> on_phone(const std::vector<std::string>& names) {
        std::vector<std::string> paths;
        for (const std::string& name : names) paths.push_back("/DCIM/100APPLE/" + name);
        return paths;
    }
    std::size_t saved() const { return queue.size() - lost.size(); }
};
inline const std::vector<LastFilesCase> LAST_FILES_CASES = {
    {"two lost files; the third worker holds one of the others meanwhile",
     {"R.JPG", "X.JPG", "Y.JPG", "A.JPG", "B.JPG"},
     {"X.JPG", "Y.JPG"},
     {"R.JPG"}},
    {"three lost files, after every other file",
     {"A.JPG", "B.JPG", "C.JPG", "X.JPG", "Y.JPG", "Z.JPG"},
     {"X.JPG", "Y.JPG", "Z.JPG"},
     {}},
};

class FilesFailingTogether {
  public:
    // What the run has told so far, asked from the workers' threads.
    struct Told {
        std::function<std::vector<std::string>()> lines;
        std::function<std::size_t()> saved;  // files saved
    };

    FilesFailingTogether(const LastFilesCase& run, Told told) : state_(std::make_shared<State>()) {
        for (const std::string& path : LastFilesCase::on_phone(run.lost)) state_->lost.insert(path);
        for (const std::string& path : LastFilesCase::on_phone(run.kept)) state_->kept.insert(path);
        state_->saved_in_all = run.saved();
        state_->told = std::move(told);
    }

    // The phone's hook, to install before the run.
    ky::testing::FakePhone::Hook hook() const {
        return [state = state_](const std::string& operation, const std::string& argument) {
            if (operation == "connect") state->open_in_turn();
            if (operation == "fopen") state->opening(argument);
            if (operation == "fread") state->reading();
        };
    }

  private:
    // The attempt at which a file lost too often fails for good.
    static constexpr int LAST = _MAX_FILE_LOSSES + 1;

    struct State {
        std::set<std::string> lost, kept;
        std::size_t saved_in_all = 0;
        Told told;

        std::mutex mutex;
        std::map<std::string, std::string> file_of;  // worker thread -> the file it has open
        std::map<std::string, int> attempts;         // lost file -> openings so far
        std::map<int, std::size_t> arrived;          // attempt -> lost files whose read waits there
        int requeued = 0;                      // the newest attempt whose reads dropped, its files requeued
        std::map<int, std::size_t> reopening;  // such an attempt -> sessions asked for since
        bool leader_taken = false;

        template <typename Condition>
        void wait_for(const char* what, Condition holds) {
            EXPECT_TRUE(ky::testing::eventually(
                [&] {
                    std::lock_guard lock(mutex);
                    return holds();
                },
                ky::testing::HANG_GUARD))
                << what;
        }

        // After an attempt whose reads dropped, a session opens only once every worker that lost
        // one asks for a new one.
        void open_in_turn() {
            int after = 0;
            {
                std::lock_guard lock(mutex);
                after = requeued;
                if (after == 0) return;
                ++reopening[after];
            }
            wait_for("every worker that lost its session asks for a new one",
                     [&] { return reopening[after] >= lost.size(); });
        }

        void opening(const std::string& path) {
            std::lock_guard lock(mutex);
            file_of[ky::current_thread_name()] = path;
            if (lost.contains(path)) ++attempts[path];
        }

        void reading() {
            std::string path;
            int attempt = 0;
            {
                std::lock_guard lock(mutex);
                path = file_of[ky::current_thread_name()];
                if (kept.contains(path)) {
                    kept.erase(path);  // its later reads are answered at once
                } else if (lost.contains(path)) {
                    attempt = attempts[path];
                    ++arrived[attempt];
                } else {
                    return;
                }
            }
            if (attempt == 0) {
                wait_for("every lost file is at its last attempt",
                         [&] { return arrived[LAST] == lost.size(); });
                return;
            }
            wait_for("every lost file is in a worker's hands",
                     [&] { return arrived[attempt] == lost.size(); });
            if (attempt < LAST) {
                {
                    std::lock_guard lock(mutex);
                    requeued = std::max(requeued, attempt);
                }
                throw dropped();
            }
            EXPECT_TRUE(ky::testing::eventually([&] { return told.saved() >= saved_in_all; },
                                                ky::testing::HANG_GUARD))
                << "every other file is saved";
            {
                std::lock_guard lock(mutex);
                if (!std::exchange(leader_taken, true)) throw dropped();
            }
            EXPECT_TRUE(ky::testing::eventually(
                [&] {
                    const std::vector<std::string> lines = told.lines();
                    return starting_with(lines, CARRY_ON) + starting_with(lines, ENDED) > 0;
                },
                ky::testing::HANG_GUARD))
                << "the first worker to lose its last file has given up and said so";
            throw dropped();
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace ky::pull_engine::testing
