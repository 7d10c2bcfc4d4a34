// A phone whose file service stops answering while it still lets sessions open, or answers without
// ever sending a byte, and the troubles a run must ride out instead: drops that reconnect, slow
// answers, a short silence, a disk that stops taking writes, a pause. Whole runs against the
// in-memory phone. Only time tells a phone that holds its replies from a slow one, so every thread
// here goes by one shared clock, as in the program: the workers' waits, the phone's request limit,
// the disk's stall, the person's pause and the run's watch.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/device_faults.h"
#include "device/native_device_error.h"
#include "tests/support/shared_scaled_clock.h"
#include "tests/transfer/worker_bench.h"
#include "transfer/engine_constants.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine {
namespace {

using ky::testing::SharedScaledClock;
using testing::Bench;

// A minute of the program lasts three real seconds.
constexpr double FACTOR = 0.05;
// The device layer's limit for one request, and its text when a request reaches it.
constexpr double REQUEST_LIMIT = 20.0;
const std::string TIMED_OUT = "Your iPhone stopped responding. The request timed out.";
const std::string REASON = "Couldn't keep a connection to your iPhone. " +
                           device_faults::failure(device_faults::TIMEOUT) + " Details: " + TIMED_OUT;
// The reason of a phone that answers every request but brings next to nothing of its files: it
// neither stopped responding nor lost its connection, and the reason says what it did.
const std::string TRICKLED =
    "Your iPhone answered, but sent next to nothing of its files for two minutes. Unplug it, plug it back in, and "
    "try again.";
const std::set<std::string> FILE_SERVICE = {"listdir", "stat", "fopen", "fread", "fclose"};
constexpr int ITEMS = 48;
constexpr double FOR_GOOD = std::numeric_limits<double>::infinity();

// How far into its wait the first request the phone holds looks at what the copy screen is told.
constexpr double LOOK_AFTER = 10.0;
// A run still going this long after its trouble began has missed its end: it is stopped, so that
// the row fails instead of hanging.
constexpr double GIVE_UP = 400.0;
// The photos the phone refuses as no longer there, each after 3 s, where it refuses slowly.
constexpr int DELETED = 24;

// The requests the phone holds in one run. The first one looks, LOOK_AFTER seconds into its wait,
// at whether the copy says it waits for its phone, giving the watch real time to say so.
class HeldRequests {
  public:
    explicit HeldRequests(std::shared_ptr<const EngineClock> clock) : clock_(std::move(clock)) {}

    // Holds the calling request until `until` on the clock; true when a stop ended the wait.
    bool hold(TransferController& run, double until) {
        if (!looked_.exchange(true)) {
            if (clock_->wait(run._stop_event, std::max(0.0, std::min(LOOK_AFTER, until - clock_->monotonic()))))
                return true;
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!run.figures_now().waiting_for_phone && !run._stop_event.is_set() &&
                   std::chrono::steady_clock::now() < limit)
                run._stop_event.wait(0.001);
            if (run.figures_now().waiting_for_phone) seen_waiting_ = true;
            look_done.set();
        }
        return clock_->wait(run._stop_event, std::max(0.0, until - clock_->monotonic()));
    }
    bool seen_waiting() const { return seen_waiting_.load(); }
    // Set once the first held request has looked.
    Event look_done;

  private:
    std::shared_ptr<const EngineClock> clock_;
    std::atomic<bool> looked_{false};
    std::atomic<bool> seen_waiting_{false};
};

// `count` photos of the in-memory phone, IMG_0001.JPG on.
std::vector<transfer_item> photos(Bench& bench, int count) {
    std::vector<transfer_item> items;
    for (int i = 1; i <= count; ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "/DCIM/100APPLE/IMG_%04d.JPG", i);
        items.emplace_back(path, static_cast<std::int64_t>(bench.add(path, std::string(3000 + i, 'a' + i % 26)).size()));
    }
    return items;
}

// The reasons the run's failed files were given, each once.
std::set<std::string> failure_reasons(Bench& bench) {
    std::lock_guard lock(bench.recorder.mutex);
    std::set<std::string> reasons;
    for (const auto& [remote, reason] : bench.recorder.failed) reasons.insert(reason);
    return reasons;
}

enum class Trouble {
    holds_replies,     // every request of the file service waits out the request limit; sessions open
    holds_reads,       // a file's information and its opening are answered; every read waits out the limit
    silent_after_read, // from the check after a file's last byte on, every request waits out the limit
    trickles,          // every read brings one byte, 15 s after it was asked
    drops,             // every connection of the file service drops at its first request
    slow_replies,      // every request of the file service is answered after 15 s
    answers_after_8s,  // from the first request on, every request of the file service is answered after 8 s
    reads_take_twice,  // from the first request on, every request is answered after 8 s, a read after 16 s
    refuses_slowly,    // DELETED photos are gone from the phone: each one's information is refused after 3 s
    hiccup,            // every request waits until the trouble is over, then is answered
    slow_disk,         // a copy with its final name waits 90 s
    stalled_chunk,     // writing a chunk of a copy takes 90 s
    stalled_record,    // recording a saved original taken up takes 90 s
};
// How a run ends: with the phone's reason once it was silent for a minute, or once it moved
// nothing forward for two; or having copied everything.
enum class Ends { silent, no_headway, copied };
// Whether the copy must say it waits for its phone while the trouble lasts, must not, or may.
enum class Says { waiting, not_waiting, either };

struct Row {
    const char* name;
    Trouble trouble;
    double lasting;
    double pause;
    Ends ends;
    Says says;
    double pause_into = 0;  // seconds into the trouble the pause begins
    int workers = 3;
};

// One run of 48 photos; the trouble begins once two are saved (at the check after a file's last
// byte for the phone that falls silent there, at the first request for the phone slow from the
// start), and lasts `lasting` seconds. With a pause, the run is paused for that long, `pause_into`
// seconds after the trouble began.
void run_through(const Row& row) {
    Bench bench;
    const std::vector<transfer_item> items = photos(bench, ITEMS);
    const bool taken_up = row.trouble == Trouble::stalled_record;
    if (taken_up) {
        // Saved by an earlier copy in another layout: the run takes up each one and records it.
        ASSERT_EQ(bench.run(items, {.flatten = true}).copied, ITEMS);
        std::lock_guard lock(bench.recorder.mutex);
        bench.recorder.saved.clear();
    }
    const auto clock = std::make_shared<SharedScaledClock>(FACTOR);
    HeldRequests held(clock);

    std::mutex mutex;
    double began = -1;               // when the trouble began
    double quiet_from = -1;          // the last moment a minute of nothing can count from
    std::vector<double> drops;       // when the file service dropped a connection
    std::int64_t saved_before = 0;   // files saved before the trouble began
    std::int64_t saved_during = -1;  // files saved while the trouble lasted
    std::set<std::string> opened;    // files opened so far
    std::set<std::string> refused;   // files the phone said it no longer has
    // Threads that asked the phone slowly before, and those that read: at their next request it
    // has answered, so the usual time of its answers (of its reads) is known from then on.
    std::set<std::thread::id> asked_slowly;
    std::set<std::thread::id> read_slowly;
    std::atomic<bool> answered_slowly{false};
    std::atomic<bool> answered_read{false};
    // When the copy first said it waits for a phone that answers at its own pace, or -1.
    std::atomic<double> waiting_while_answering{-1};
    // Threads whose request was held to the end of a hiccup: at their next request the phone
    // has answered, so the copy no longer says it waits for it.
    std::set<std::thread::id> answered_after_hiccup;
    std::atomic<bool> waiting_after_answer{false};
    std::atomic<bool> waiting_for_disk{false};
    auto saved = [&bench] {
        std::lock_guard lock(bench.recorder.mutex);
        return static_cast<std::int64_t>(bench.recorder.saved.size());
    };
    // Whether the trouble is on now; it begins only where `may_begin`, and the worker that
    // finds it beginning pauses the run.
    auto trouble_now = [&](bool may_begin) {
        TransferController& run = *bench.running;
        bool pause_now = false;
        bool given_up = false;
        double now = clock->monotonic();
        {
            std::lock_guard lock(mutex);
            if (began < 0) {
                const bool from_first =
                    row.trouble == Trouble::answers_after_8s || row.trouble == Trouble::reads_take_twice;
                if ((saved() < 2 && !from_first) || !may_begin) return false;
                began = quiet_from = now;
                saved_before = saved();
                pause_now = row.pause > 0;
            }
            given_up = now - began > GIVE_UP;
        }
        if (given_up) run.stop();
        if (pause_now) {
            if (clock->wait(run._stop_event, row.pause_into)) return true;
            run.pause();
            clock->wait(run._stop_event, row.pause);
            run.resume();
            std::lock_guard lock(mutex);
            quiet_from = clock->monotonic();
        }
        now = clock->monotonic();
        std::lock_guard lock(mutex);
        if (now - began < row.lasting) return true;
        if (saved_during < 0) saved_during = saved() - saved_before;
        return false;
    };
    // The calling thread asked the phone for something of `kind`.
    auto remember = [&](std::set<std::thread::id>& kind) {
        std::lock_guard lock(mutex);
        kind.insert(std::this_thread::get_id());
    };
    // Whether the phone refuses the information of this file, as one of the DELETED photos.
    auto refuses = [&](const std::string& path) {
        std::lock_guard lock(mutex);
        if (opened.contains(path) || (refused.size() >= DELETED && !refused.contains(path))) return false;
        refused.insert(path);
        return true;
    };
    // The phone answers after `seconds`; meanwhile the copy must not say it waits for its phone
    // once `judged` says the phone's answers have told how long it takes.
    auto answer_after = [&](double seconds, const std::atomic<bool>& judged) {
        TransferController& run = *bench.running;
        const double until = clock->monotonic() + seconds;
        for (double now = clock->monotonic(); now < until; now = clock->monotonic()) {
            double never = -1;
            if (judged && run.figures_now().waiting_for_phone)
                waiting_while_answering.compare_exchange_strong(never, now);
            if (clock->wait(run._stop_event, std::min(0.5, until - now))) return;
        }
    };
    const std::atomic<bool> judged_from_start{true};
    bench.phone->set_hook([&](const std::string& operation, const std::string& path) {
        if (!FILE_SERVICE.contains(operation)) return;
        TransferController& run = *bench.running;
        bool final_check = false;
        {
            std::lock_guard lock(mutex);
            if (operation == "fopen") opened.insert(path);
            final_check = operation == "stat" && opened.contains(path);
            if (answered_after_hiccup.erase(std::this_thread::get_id()) && run.figures_now().waiting_for_phone)
                waiting_after_answer = true;
            if (asked_slowly.contains(std::this_thread::get_id())) answered_slowly = true;
            if (read_slowly.contains(std::this_thread::get_id())) answered_read = true;
        }
        if (!trouble_now(row.trouble != Trouble::silent_after_read || final_check)) return;
        switch (row.trouble) {
            case Trouble::holds_reads:
                if (operation != "fread") return;
                [[fallthrough]];
            case Trouble::holds_replies:
            case Trouble::silent_after_read:
                // The reply never comes; a stop's interrupt ends the request at once.
                held.hold(run, clock->monotonic() + REQUEST_LIMIT);
                throw device_link::NativeDeviceError(TIMED_OUT, std::nullopt, "timeout", "Reading files");
            case Trouble::trickles:
                if (operation != "fread") return;
                bench.phone->limit_reads(1);
                clock->wait(run._stop_event, 15);
                return;
            case Trouble::answers_after_8s:
                remember(asked_slowly);
                answer_after(8, answered_slowly);
                return;
            case Trouble::reads_take_twice:
                // A read the device layer makes in two requests: the read and a check of the
                // file's position. Until a read has come, nothing tells how long one takes.
                if (operation == "fread") {
                    remember(read_slowly);
                    answer_after(16, answered_read);
                } else {
                    answer_after(8, answered_read);
                }
                return;
            case Trouble::refuses_slowly:
                if (operation != "stat" || !refuses(path)) return;
                answer_after(3, judged_from_start);
                device_link::_check(device_link::AFC_OBJECT_NOT_FOUND, "Reading files",
                                    device_faults::AFC_KINDS);
                return;
            case Trouble::drops:
                {
                    std::lock_guard lock(mutex);
                    drops.push_back(clock->monotonic());
                }
                throw device_link::NativeDeviceError(
                    "The connection to your iPhone dropped. (Reading files, code 30)", 30, "lost", "Reading files");
            case Trouble::slow_replies:
                clock->wait(run._stop_event, 15);
                return;
            case Trouble::hiccup: {
                double until = 0;
                {
                    std::lock_guard lock(mutex);
                    until = began + row.lasting;
                }
                held.hold(run, until);
                // The replies come only once the copy screen has been looked at.
                held.look_done.wait(30.0);
                std::lock_guard lock(mutex);
                answered_after_hiccup.insert(std::this_thread::get_id());
                return;
            }
            case Trouble::slow_disk:
            case Trouble::stalled_chunk:
            case Trouble::stalled_record:
                return;
        }
    });
    // The destination takes no write for 90 s; meanwhile the copy must not say it waits for
    // its phone.
    auto stall_disk = [&] {
        TransferController& run = *bench.running;
        for (int step = 0; step < 18; ++step) {
            if (run.figures_now().waiting_for_phone) waiting_for_disk = true;
            if (clock->wait(run._stop_event, 5)) return;
        }
    };
    TransferOptions options{.num_workers = row.workers, .clock = clock};
    options.published = [&](const std::string&) {
        if (row.trouble == Trouble::slow_disk && trouble_now(true)) stall_disk();
    };
    options.writing = [&](DiskWrite write, std::int64_t) {
        const bool stalled = (row.trouble == Trouble::stalled_chunk && write == DiskWrite::chunk) ||
                             (row.trouble == Trouble::stalled_record && write == DiskWrite::record);
        if (stalled && trouble_now(true)) stall_disk();
    };
    const transfer_summary summary = bench.run(items, std::move(options));
    const double ended = clock->monotonic();
    bench.phone->set_hook({});

    ASSERT_GE(began, 0) << "the trouble never began";
    EXPECT_FALSE(summary.connection_lost) << "the phone is still listed";
    if (row.ends == Ends::copied) {
        // Everything the phone still has.
        const int gone = static_cast<int>(refused.size());
        EXPECT_EQ(summary.errors, std::vector<std::string>{});
        EXPECT_EQ(taken_up ? summary.skipped : summary.copied, ITEMS - gone);
        EXPECT_EQ(summary.failed, gone);
        if (gone > 0) {
            EXPECT_EQ(failure_reasons(bench), std::set<std::string>{GONE_FROM_PHONE});
        }
    } else {
        const double limit = row.ends == Ends::silent ? _STALL_LIMIT : _NO_HEADWAY_LIMIT;
        const std::string reason = row.trouble == Trouble::trickles ? TRICKLED : REASON;
        EXPECT_EQ(summary.errors, std::vector<std::string>{reason});
        std::printf("%s: the run ended %.1f s after the last that moved, %.1f s after its phone stopped\n",
                    row.name, ended - quiet_from, ended - began);
        EXPECT_GE(ended - quiet_from, limit - 5);
        // The watch counts the phone's time alone. A phone that answers a file's information and
        // opening and then holds the read lets a session open before each file, which is no time
        // of its answers, and on a busy machine takes seconds of this quick clock.
        const double most = row.ends == Ends::silent ? 120.0 : limit + 30;
        EXPECT_LE(ended - quiet_from, most) << "not within about two minutes";
        EXPECT_GE(summary.copied, 2);
        EXPECT_EQ(summary.copied + summary.failed, ITEMS);
        EXPECT_EQ(failure_reasons(bench), std::set<std::string>{reason});
    }
    if (row.says == Says::waiting) {
        EXPECT_TRUE(held.seen_waiting()) << "the run never said it waits for the phone";
    }
    if (row.says == Says::not_waiting) {
        EXPECT_FALSE(waiting_for_disk.load()) << "the disk was blamed on the phone";
        EXPECT_LT(waiting_while_answering.load(), 0)
            << "the copy said it waits for a phone that answers as it always does, "
            << waiting_while_answering.load() - began << " s into the trouble";
    }
    EXPECT_FALSE(waiting_after_answer.load()) << "the run still said it waits for the phone after it answered";
    if (row.trouble == Trouble::drops) {
        ASSERT_FALSE(drops.empty());
        EXPECT_GE(drops.back() - drops.front(), row.lasting - 1) << drops.size() << " drops";
    }
    if (row.trouble == Trouble::slow_replies || row.trouble == Trouble::answers_after_8s ||
        row.trouble == Trouble::reads_take_twice) {
        EXPECT_GT(saved_during, 0) << "nothing was saved while it was slow";
    }
    if (row.trouble == Trouble::refuses_slowly) {
        EXPECT_EQ(refused.size(), static_cast<std::size_t>(DELETED));
    }
}

// The phone's silence, or its answers that move nothing forward, end the run with its reason, pauses
// left out, and the copy says meanwhile that it waits for its phone; drops that reconnect and slow
// answers are ridden out, and a phone that answers again is no longer waited for.
TEST(SilentPhone, APhoneSilentForAMinuteOrMovingNothingForTwoEndsTheRunWhileWhatMovesGoesOn) {
    const Row rows[] = {
        {"the file service holds every reply", Trouble::holds_replies, FOR_GOOD, 0, Ends::silent, Says::waiting},
        {"it holds every reply, the run paused for two minutes", Trouble::holds_replies, FOR_GOOD, 120, Ends::silent,
         Says::waiting},
        // The pause starts the count again: the run ends a minute after the resume, not 40 s.
        {"it holds every reply, the run paused for 10 s from 20 s into the silence", Trouble::holds_replies,
         FOR_GOOD, 10, Ends::silent, Says::waiting, 20},
        {"it answers a file's information and opening, and holds every read", Trouble::holds_reads, FOR_GOOD, 0,
         Ends::no_headway, Says::waiting},
        {"it falls silent at the check after a file's last byte", Trouble::silent_after_read, FOR_GOOD, 0,
         Ends::silent, Says::waiting},
        // Each byte answers a read, but a few bytes in two minutes move nothing forward.
        {"every read brings one byte after 15 s", Trouble::trickles, FOR_GOOD, 0, Ends::no_headway,
         Says::either},
        {"every connection drops for 10 s", Trouble::drops, 10, 0, Ends::copied, Says::either},
        {"every reply takes 15 s for two minutes", Trouble::slow_replies, 120, 0, Ends::copied, Says::either},
        {"nothing comes for 15 s, then every reply at once", Trouble::hiccup, 15, 0, Ends::copied, Says::waiting},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        run_through(row);
    }
}

// A phone that answers every request only after seconds of its own is not waiting while it
// delivers: once its first answers have told how long it takes, the copy is never said to wait for
// it, even where three workers' requests bunch and its answers come all together every 8 s, nor
// where its reads take twice as long as its other answers. A refusal (a photo deleted since the
// scan, said "not found" after 3 s) is as much its answer.
TEST(SilentPhone, APhoneThatAnswersAtItsOwnPaceIsNeverSaidToWait) {
    const Row rows[] = {
        {"every reply takes 8 s from the first, three workers", Trouble::answers_after_8s, 48, 0,
         Ends::copied, Says::not_waiting},
        {"every reply takes 8 s and every read 16 s, three workers", Trouble::reads_take_twice, 90, 0,
         Ends::copied, Says::not_waiting},
        // Alone, its reads are longer than the longest silence of one answer: they wait for two.
        {"every reply takes 8 s and every read 16 s, one worker", Trouble::reads_take_twice, 90, 0, Ends::copied,
         Says::not_waiting, 0, 1},
        {"24 photos deleted since the scan are refused after 3 s each, one worker", Trouble::refuses_slowly,
         FOR_GOOD, 0, Ends::copied, Says::not_waiting, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        run_through(row);
    }
}

// Whatever holds the PC's side of a file (writing a chunk, recording a saved original taken up, the
// copy after its final name) is no silence of the phone's, however long: the run goes on to copy
// everything and never says it waits for the phone.
TEST(SilentPhone, ADiskThatStopsTakingWritesHoldsTheCopyWithoutBlamingThePhone) {
    const Row rows[] = {
        {"writing a copy out takes 90 s", Trouble::slow_disk, 60, 0, Ends::copied, Says::not_waiting},
        {"writing a chunk of a copy takes 90 s", Trouble::stalled_chunk, 60, 0, Ends::copied, Says::not_waiting},
        {"recording a saved original taken up takes 90 s", Trouble::stalled_record, 60, 0, Ends::copied,
         Says::not_waiting},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        run_through(row);
    }
}

// A copy of photos of which earlier copies were saved first checks those copies, asking the phone
// about each in turn on the run's own thread: the phone's time as much as the copy's. A phone that
// falls silent while it answers for the third ends the run with its reason a minute later, and
// meanwhile the copy says it waits for it; one that answers each question after 2 s, over 80 saved
// photos (longer than a run is given to move something forward), has the run go on to the rest.
TEST(SilentPhone, TheCheckOfEarlierCopiesIsThePhonesTimeAsTheCopyIs) {
    struct Row {
        const char* name;
        int saved;
        bool silent;
    };
    const Row rows[] = {
        {"the phone falls silent at the third saved photo", 12, true},
        {"each answer of the check takes 2 s", 80, false},
    };
    constexpr int FRESH = 4;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        const std::vector<transfer_item> items = photos(bench, row.saved + FRESH);
        ASSERT_EQ(bench.run({items.begin(), items.begin() + row.saved}).copied, row.saved);
        {
            std::lock_guard lock(bench.recorder.mutex);
            bench.recorder.saved.clear();
        }
        const auto clock = std::make_shared<SharedScaledClock>(FACTOR);
        HeldRequests held(clock);
        // The check asks the phone on the thread that runs the copy.
        const std::thread::id checking = std::this_thread::get_id();
        std::mutex mutex;
        int asked = 0;
        double began = -1;
        bench.phone->set_hook([&](const std::string& operation, const std::string&) {
            if (!FILE_SERVICE.contains(operation)) return;
            TransferController& run = *bench.running;
            if (!row.silent) {
                if (std::this_thread::get_id() == checking) clock->wait(run._stop_event, 2);
                return;
            }
            {
                std::lock_guard lock(mutex);
                if (began < 0) {
                    if (std::this_thread::get_id() != checking || ++asked <= 2) return;
                    began = clock->monotonic();
                }
            }
            held.hold(run, clock->monotonic() + REQUEST_LIMIT);
            throw device_link::NativeDeviceError(TIMED_OUT, std::nullopt, "timeout", "Reading files");
        });
        const double start = clock->monotonic();
        const transfer_summary summary = bench.run(items, {.clock = clock});
        const double ended = clock->monotonic();
        bench.phone->set_hook({});

        EXPECT_FALSE(summary.connection_lost) << "the phone is still listed";
        if (row.silent) {
            ASSERT_GE(began, 0) << "the phone never fell silent";
            std::printf("%s: the run ended %.1f s after its phone fell silent\n", row.name, ended - began);
            EXPECT_EQ(summary.errors, std::vector<std::string>{REASON});
            EXPECT_GE(ended - began, _STALL_LIMIT - 5);
            EXPECT_LE(ended - began, 120.0) << "not within about two minutes";
            EXPECT_TRUE(held.seen_waiting()) << "the run never said it waits for the phone";
            EXPECT_EQ(summary.copied, 0);
            EXPECT_EQ(summary.failed, row.saved + FRESH);
            EXPECT_EQ(failure_reasons(bench), std::set<std::string>{REASON});
        } else {
            std::printf("%s: the run took %.1f s\n", row.name, ended - start);
            EXPECT_EQ(summary.errors, std::vector<std::string>{});
            EXPECT_EQ(summary.skipped, row.saved);
            EXPECT_EQ(summary.copied, FRESH);
            EXPECT_EQ(summary.failed, 0);
        }
    }
}

// What moves a file forward is the bytes its reads bring together, not what each brings: a phone
// whose every read brings 8 KiB a second after it was asked, less than moves a copy forward by
// itself, is slow, not stuck. Its 2 MiB video takes over four minutes of reads, twice what a run is
// given to move something forward, and is copied whole.
TEST(SilentPhone, ReadsTooSmallToMoveACopyAloneMoveItTogether) {
    constexpr std::size_t EACH_READ = 8 * 1024;
    constexpr std::size_t VIDEO = 2 * 1024 * 1024;
    static_assert(EACH_READ < PhoneRequests::BYTES_THAT_MOVE, "each read alone must move nothing forward");
    static_assert(VIDEO / EACH_READ > 2 * _NO_HEADWAY_LIMIT, "its reads must take longer than a run waits for headway");
    Bench bench;
    const std::string path = "/DCIM/100APPLE/IMG_0001.MOV";
    std::string video(VIDEO, '\0');
    for (std::size_t i = 0; i < VIDEO; ++i) video[i] = static_cast<char>(i * 7 % 251);
    bench.add(path, video);
    const auto clock = std::make_shared<SharedScaledClock>(FACTOR);
    // However much a read asks for.
    bench.phone->limit_reads(EACH_READ);
    std::atomic<int> reads{0};
    bench.phone->set_hook([&](const std::string& operation, const std::string&) {
        if (operation != "fread") return;
        ++reads;
        clock->wait(bench.running->_stop_event, 1);
    });
    const double start = clock->monotonic();
    const transfer_summary summary =
        bench.run({transfer_item(path, static_cast<std::int64_t>(VIDEO))}, {.num_workers = 1, .clock = clock});
    const double ended = clock->monotonic();
    bench.phone->set_hook({});
    bench.phone->limit_reads(std::nullopt);

    std::printf("a video read 8 KiB a second: the run took %.1f s over %d reads\n", ended - start, reads.load());
    EXPECT_EQ(summary.errors, std::vector<std::string>{});
    EXPECT_EQ(summary.copied, 1);
    EXPECT_EQ(summary.failed, 0);
    EXPECT_GE(reads.load(), static_cast<int>(VIDEO / EACH_READ));
    std::lock_guard lock(bench.recorder.mutex);
    ASSERT_EQ(bench.recorder.saved.size(), 1u);
    EXPECT_TRUE(ky::testing::read_file(bench.recorder.saved[0].local_path) == video) << "the copy is not the video";
}

}  // namespace
}  // namespace ky::pull_engine
