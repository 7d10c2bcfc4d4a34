// A phone that answers every request only after a delay of its own, in whole runs against the
// in-memory phone, as the device layer meets such a phone: one read waits for two of its answers
// (the read, and the position check after it), any other request for one, and a request whose
// answers take the device layer's limit fails there as unanswered. Every thread goes by one
// shared clock, as in the program: the phone's delays, the workers' reads and the run's watch.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/bridge_types.h"
#include "device/device_faults.h"
#include "device/native_device_error.h"
#include "tests/support/shared_scaled_clock.h"
#include "tests/transfer/uneven_reads.h"
#include "tests/transfer/worker_bench.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine {
namespace {

using ky::testing::SharedScaledClock;
using testing::Bench;

constexpr std::int64_t CHUNK = 1048576;
// The device layer's limit for one request, and its text when a request reaches it.
constexpr double REQUEST_LIMIT = 20.0;
const std::string TIMED_OUT = "Your iPhone stopped responding. The request timed out.";

// The in-memory phone's hook for a phone that answers after `delay(t)` seconds of its own, t being
// the phone's time: the seconds in which it had a request to answer (from `aged` on, what it had
// answered before the run), so that the PC's own work, however slow, does not age it. Over a link
// of `rate` bytes a second (0: the bytes take no time). It keeps every read with its file.
class DelayedPhone {
  public:
    struct Read {
        std::thread::id worker;
        std::int64_t asked;
        std::int64_t rest;  // the bytes of its file not asked for before it
        double took;
        // What the phone and the link made of it, whatever the PC added: the program's own
        // choice of a size is judged by this, never by how busy the PC was.
        double meant;
    };

    DelayedPhone(std::shared_ptr<const SharedScaledClock> clock, std::function<double(double)> delay,
                 double rate, std::map<std::string, std::int64_t> sizes, double aged = 0)
        : clock_(std::move(clock)),
          delay_(std::move(delay)),
          rate_(rate),
          sizes_(std::move(sizes)),
          worked_(aged) {}

    // Reads wait `delay(t)` before their bytes, in place of two of the phone's answers: a bridge
    // that delays the reads alone. Called before the run.
    void reads_wait(std::function<double(double)> delay) { read_delay_ = std::move(delay); }
    // The first read takes this many seconds more, as if the PC had held it up. Called before the run.
    void hold_up_first_read(double seconds) { first_read_held_ = seconds; }

    void operator()(const std::string& operation, const std::string& argument) {
        if (operation == "list_devices") return;  // asked of the device service, not of the phone
        const bool reading = operation == "fread";
        const std::int64_t asked = reading ? std::stoll(argument) : 0;
        const Busy busy(*this);
        double seconds =
            reading && read_delay_
                ? read_delay_(busy.asked_at)
                : delay_(busy.asked_at) * (reading ? phone_bridge::AfcConnection::ANSWERS_PER_READ : 1);
        if (rate_ > 0) seconds += static_cast<double>(asked) / rate_;
        if (reading) {
            std::lock_guard lock(mutex_);
            seconds += std::exchange(first_read_held_, 0.0);
        }
        clock_->wait(never_, std::min(seconds, REQUEST_LIMIT));
        const bool cut = seconds >= REQUEST_LIMIT;
        {
            std::lock_guard lock(mutex_);
            const std::thread::id worker = std::this_thread::get_id();
            if (operation == "fopen" && !cut) open_[worker] = {argument, 0};
            if (reading) {
                // A read that the limit cut is kept too, with the time it would have taken.
                auto& [file, before] = open_[worker];
                reads_.push_back(
                    {worker, asked, sizes_.at(file) - before, clock_->monotonic() - busy.began, seconds});
                if (!cut) before += asked;
            }
        }
        if (cut) throw device_link::NativeDeviceError(TIMED_OUT, std::nullopt, "timeout", "Reading photo");
    }

    std::vector<Read> reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    // The phone's time now.
    double phone_time() const {
        std::lock_guard lock(mutex_);
        return worked_ + (asking_ > 0 ? clock_->monotonic() - busy_since_ : 0.0);
    }

  private:
    // One request from its asking to its answer, counted into the phone's time.
    struct Busy {
        explicit Busy(DelayedPhone& phone) : phone(phone) {
            std::lock_guard lock(phone.mutex_);
            began = phone.clock_->monotonic();
            if (phone.asking_++ == 0) phone.busy_since_ = began;
            asked_at = phone.worked_ + (began - phone.busy_since_);
        }
        ~Busy() {
            std::lock_guard lock(phone.mutex_);
            if (--phone.asking_ == 0) phone.worked_ += phone.clock_->monotonic() - phone.busy_since_;
        }
        DelayedPhone& phone;
        double began = 0;
        double asked_at = 0;
    };

    const std::shared_ptr<const SharedScaledClock> clock_;
    const std::function<double(double)> delay_;
    std::function<double(double)> read_delay_;
    double first_read_held_ = 0.0;
    const double rate_;
    const std::map<std::string, std::int64_t> sizes_;
    const Event never_;
    mutable std::mutex mutex_;
    std::vector<Read> reads_;
    // Each worker's open file and the bytes asked of it so far.
    std::map<std::thread::id, std::pair<std::string, std::int64_t>> open_;
    int asking_ = 0;           // requests waiting for their answer
    double busy_since_ = 0.0;  // when the newest stretch with requests began
    double worked_;            // the phone's time until then
};

struct Files {
    std::vector<transfer_item> items;
    std::map<std::string, std::int64_t> sizes;
};

// `count` new photos of `size` bytes on the in-memory phone, IMG_0001.JPG on.
Files photos(Bench& bench, int count, std::int64_t size) {
    Files files;
    for (int i = 1; i <= count; ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "/DCIM/100APPLE/IMG_%04d.JPG", i);
        bench.add(path, std::string(static_cast<std::size_t>(size), static_cast<char>('a' + i % 26)));
        files.items.emplace_back(path, size);
        files.sizes[path] = size;
    }
    return files;
}

// The reads that broke a rule: how many, and the first few.
class Broken {
  public:
    void add(const std::string& read) {
        if (++count_ <= 3) first_ += " " + read + ";";
    }
    std::string text() const { return count_ == 0 ? "" : std::to_string(count_) + " reads, first:" + first_; }

  private:
    int count_ = 0;
    std::string first_;
};

// A phone's own delay is no slow link, whether it delays every answer or its reads alone: its
// reads never sink below where they began (64 KiB), not even after a first read the PC held up, and
// after each worker's first (the link unknown yet) they ask for the whole chunk or the rest of the
// file, or over a slow link for at least what the link brings in a second, but for at most three
// reads a worker while the reads tell the phone's delay from the link's pace and grow (four, as a
// read that a busy PC held up may cost one more); none takes longer than ReadPace::LONGEST, or than
// its delay and a second of bytes where the delay alone is longer. So a copy takes at most four
// reads a worker more than whole-chunk reads would. Each read
// is judged by what the phone and the link made of its size, the PC's part left out, and the
// program's second lasts a fifth of a real one or more: a busy PC holds a read up by far less
// than the phone's own delay.
TEST(PhoneDelay, ReadsAsMuchAsTheLinkBringsWhateverThePhonesOwnDelay) {
    const struct {
        const char* name;
        int photos;
        std::int64_t size;
        int workers;
        double delay;            // seconds of the phone's own before each answer
        double rate;             // bytes a second of the link; 0: its bytes take no time
        double reads_wait = -1;  // seconds before each read's bytes, every other answer at once; -1: none
        double first_read_held = 0;
        // Of the clock: a second of the program lasts a fifth of a real one, or half of one where a
        // read the PC holds up a little longer is taken for a slow link.
        double factor = 0.2;
    } rows[] = {
        {"a 400 KiB photo, every answer after 0.75 s", 1, 400 * 1024, 1, 0.75, 0},
        {"a 3,000 KiB photo, every answer after 0.5 s", 1, 3000 * 1024, 1, 0.5, 0},
        {"three 1.5 MB photos on three workers, every answer after 0.75 s", 3, 1'500'000, 3, 0.75, 0},
        {"a 600,000-byte photo over 100,000 bytes a second, every answer after 0.75 s", 1, 600'000, 1, 0.75,
         100'000},
        {"a 3,000 KiB photo, every answer after 0.5 s, its first read held up 1.3 s by the PC", 1,
         3000 * 1024, 1, 0.5, 0, -1, 1.3, 0.5},
        {"a 600 KiB photo whose reads wait 1 s", 1, 600 * 1024, 1, 0, 0, 1.0},
        {"a 3,000 KiB photo whose reads wait 1 s", 1, 3000 * 1024, 1, 0, 0, 1.0},
        {"a 600 KiB photo whose reads wait 1.25 s", 1, 600 * 1024, 1, 0, 0, 1.25},
        {"a 3,000 KiB photo whose reads wait 1.25 s", 1, 3000 * 1024, 1, 0, 0, 1.25},
        {"a 600 KiB photo whose reads wait 1.5 s", 1, 600 * 1024, 1, 0, 0, 1.5},
        {"a 3,000 KiB photo whose reads wait 1.5 s", 1, 3000 * 1024, 1, 0, 0, 1.5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        const Files files = photos(bench, row.photos, row.size);
        const auto clock = std::make_shared<SharedScaledClock>(row.factor);
        DelayedPhone phone(
            clock, [&](double) { return row.delay; }, row.rate, files.sizes);
        if (row.reads_wait >= 0) phone.reads_wait([&](double) { return row.reads_wait; });
        phone.hold_up_first_read(row.first_read_held);
        bench.phone->set_hook(std::ref(phone));
        const double start = clock->monotonic();
        const transfer_summary summary = bench.run(files.items, {.num_workers = row.workers, .clock = clock});
        const double took = clock->monotonic() - start;
        bench.phone->set_hook({});

        EXPECT_EQ(summary.copied, row.photos);
        EXPECT_EQ(summary.errors, std::vector<std::string>{});
        const double second_of_link = row.rate > 0 ? row.rate * ReadPace::AIM : static_cast<double>(CHUNK);
        const double read_delay =
            row.reads_wait >= 0 ? row.reads_wait : row.delay * phone_bridge::AfcConnection::ANSWERS_PER_READ;
        const double longest = std::max(ReadPace::LONGEST, read_delay + ReadPace::AIM);
        std::map<std::thread::id, int> reads_of, short_of;
        std::string sizes;
        Broken sinking, too_many_short, slow;
        int whole_chunk_reads = 0;
        double reading = 0;  // seconds, as the phone and the link made them
        for (const DelayedPhone::Read& read : phone.reads()) {
            const std::string seen = std::to_string(read.asked) + " of " + std::to_string(read.rest) +
                                     " left in " + std::to_string(read.meant) + " s";
            sizes += " " + std::to_string(read.asked);
            reading += read.meant;
            if (++reads_of[read.worker] > 1) {
                const auto asked = static_cast<double>(read.asked), rest = static_cast<double>(read.rest);
                if (asked < std::min(rest, static_cast<double>(ReadPace::FIRST))) sinking.add(seen);
                if (asked < std::min({rest, second_of_link, static_cast<double>(CHUNK)}) &&
                    ++short_of[read.worker] > 4)
                    too_many_short.add(seen);
            }
            if (read.meant > longest) slow.add(seen);
        }
        for (const transfer_item& item : files.items) {
            // The first read of 64 KiB, then whole chunks.
            const std::int64_t rest = std::max<std::int64_t>(0, item.second - ReadPace::FIRST);
            whole_chunk_reads += 1 + static_cast<int>((rest + CHUNK - 1) / CHUNK);
        }
        const double whole_chunks_reading =
            whole_chunk_reads * read_delay +
            (row.rate > 0 ? static_cast<double>(row.size * row.photos) / row.rate : 0);
        EXPECT_EQ(sinking.text(), "") << "reads smaller than the first";
        EXPECT_EQ(too_many_short.text(), "") << "reads beyond four a worker smaller than the link allows";
        EXPECT_EQ(slow.text(), "") << "reads that took longer than " << longest << " s";
        if (row.rate == 0) {
            EXPECT_LE(static_cast<int>(phone.reads().size()), whole_chunk_reads + 4 * row.workers);
        }
        std::printf(
            "%s: %zu reads (whole chunks after the first: %d) of%s bytes, %.1f s of reading (whole "
            "chunks: %.1f s); the run took %.1f s\n",
            row.name, phone.reads().size(), whole_chunk_reads, sizes.c_str(), reading, whole_chunks_reading,
            took);
    }
}

// A phone, or a bridge in front of it, that is slow to answer what carries no bytes (a file's
// information, its opening and closing), or held one opening for long, tells nothing of how long
// its reads take: over a slow link that answers its reads at once but for their bytes, no read is
// sized past the device layer's limit, nor past ReadPace::LONGEST, and every file is copied.
TEST(PhoneDelay, NoAnswerWithoutBytesSizesAReadPastTheLimit) {
    const struct {
        const char* name;
        std::vector<std::int64_t> files;
        int workers;
        double answer;        // seconds before each answer that carries no bytes
        double opening_held;  // seconds the first opening is held
        double rate;          // bytes a second of the link
    } rows[] = {
        {"two 1.5 MB photos, one worker, file information after 1 s, 50,000 bytes a second",
         {1'500'000, 1'500'000},
         1,
         1.0,
         0,
         50'000},
        {"a 3 MiB video read alone, three workers, file information after 1 s, 50,000 bytes a second",
         {3 * CHUNK},
         3,
         1.0,
         0,
         50'000},
        {"a 400,000-byte photo of a quick phone over 15,000 bytes a second whose first opening was held 12 s",
         {400'000},
         1,
         0,
         12.0,
         15'000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench;
        Files files;
        for (std::size_t i = 0; i < row.files.size(); ++i) {
            const std::string path = "/DCIM/100APPLE/IMG_000" + std::to_string(i + 1) + ".MOV";
            bench.add(path, std::string(static_cast<std::size_t>(row.files[i]), static_cast<char>('a' + i)));
            files.items.emplace_back(path, row.files[i]);
            files.sizes[path] = row.files[i];
        }
        // A second of the program lasts a twentieth of a real one: the copy is a minute of reads,
        // and the reads are judged by what the link made of their sizes.
        const auto clock = std::make_shared<SharedScaledClock>(0.05);
        DelayedPhone phone(
            clock, [&](double) { return row.answer; }, row.rate, files.sizes);
        phone.reads_wait([](double) { return 0.0; });
        const Event never;
        std::atomic<bool> held{false};
        bench.phone->set_hook([&](const std::string& operation, const std::string& argument) {
            if (operation == "fopen" && row.opening_held > 0 && !held.exchange(true))
                clock->wait(never, row.opening_held);
            phone(operation, argument);
        });
        const transfer_summary summary = bench.run(files.items, {.num_workers = row.workers, .clock = clock});
        bench.phone->set_hook({});

        EXPECT_EQ(summary.copied, static_cast<int>(row.files.size()));
        EXPECT_EQ(summary.errors, std::vector<std::string>{});
        Broken past_the_limit, long_reads;
        double longest = 0;
        for (const DelayedPhone::Read& read : phone.reads()) {
            const std::string seen = std::to_string(read.asked) + " of " + std::to_string(read.rest) +
                                     " left in " + std::to_string(read.meant) + " s";
            if (read.meant >= REQUEST_LIMIT)
                past_the_limit.add(seen);
            else if (read.meant > ReadPace::LONGEST)
                long_reads.add(seen);
            longest = std::max(longest, read.meant);
        }
        EXPECT_EQ(past_the_limit.text(), "") << "reads that the device layer's limit cut";
        EXPECT_EQ(long_reads.text(), "") << "reads that took longer than " << ReadPace::LONGEST << " s";
        std::printf("%s: %lld of %zu copied, %zu reads, the longest %.1f s\n", row.name,
                    static_cast<long long>(summary.copied), row.files.size(), phone.reads().size(), longest);
    }
}

// A phone that slows down, its delay growing from 0.1 s to 10 s an answer over three minutes of
// its time, the first nine seconds of which went before the copy (its scan): the copy's first
// reads meet answers of 0.6 s, two of them a read. With 36 new photos and a video, its files keep
// being copied for as long as its reads answer within the device layer's limit, and once none can
// (two answers of 10 s reach it), the run ends with the phone's own reason, never as a dropped
// connection.
TEST(PhoneDelay, APhoneThatSlowsDownHasItsFilesCopiedWhileItsReadsAnswerInTime) {
    Bench bench;
    Files files = photos(bench, 36, 1'500'000);
    const std::string video = "/DCIM/100APPLE/IMG_0100.MOV";
    const std::int64_t video_size = 8 * CHUNK;
    bench.add(video, std::string(static_cast<std::size_t>(video_size), 'v'));
    files.items.insert(files.items.begin(), {video, video_size});
    files.sizes[video] = video_size;
    // A minute of the program lasts 6 real seconds: the reads are sized from how long the reads
    // before them took, and a busy PC that holds a thread up for 20 ms must not add seconds to them.
    const auto clock = std::make_shared<SharedScaledClock>(0.1);
    const auto delay = [](double t) { return 0.1 + 9.9 * std::min(1.0, t / 180.0); };
    DelayedPhone phone(clock, delay, 0, files.sizes, 9.0);
    std::mutex mutex;
    std::vector<double> saved;  // the phone's time when each copy got its final name
    const double start = clock->monotonic();
    // Should the run go on regardless, it is stopped after ten minutes, seven of them with every
    // read failing.
    std::atomic<bool> stopped{false};
    bench.phone->set_hook([&](const std::string& operation, const std::string& argument) {
        if (clock->monotonic() - start > 600 && bench.running && !stopped.exchange(true))
            bench.running->stop();
        phone(operation, argument);
    });
    const transfer_summary summary =
        bench.run(files.items, {.clock = clock, .published = [&](const std::string&) {
                                    std::lock_guard lock(mutex);
                                    saved.push_back(phone.phone_time());
                                }});
    const double ended = clock->monotonic() - start;
    bench.phone->set_hook({});

    std::lock_guard lock(mutex);
    // Files saved in each of the phone's three minutes, at least two in the third, when two of its
    // answers take from 13 s to the whole limit: the files whose reads came in time are saved.
    int per_minute[3] = {};  // the third taking in everything after two minutes
    for (const double at : saved) ++per_minute[std::min(2, static_cast<int>(at / 60))];
    double longest = 0;  // of the reads that answered
    for (const DelayedPhone::Read& read : phone.reads()) longest = std::max(longest, read.took);
    std::printf(
        "%zu of %zu files saved, %d, %d and %d in the phone's three minutes; the longest read that "
        "answered took %.1f s; the run ended at %.0f s: %s\n",
        saved.size(), files.items.size(), per_minute[0], per_minute[1], per_minute[2], longest, ended,
        summary.errors.empty() ? "no error" : summary.errors.front().c_str());
    EXPECT_GE(per_minute[0], 1) << "files saved in the phone's first minute";
    EXPECT_GE(per_minute[1], 1) << "files saved in the phone's second minute";
    EXPECT_GE(per_minute[2], 2) << "files saved in the phone's third minute";
    EXPECT_LT(summary.copied, static_cast<int>(files.items.size())) << "the phone never slowed down enough";
    const std::string reason = "Couldn't keep a connection to your iPhone. " +
                               device_faults::failure(device_faults::TIMEOUT) + " Details: " + TIMED_OUT;
    EXPECT_EQ(summary.errors, std::vector<std::string>{reason});
    EXPECT_EQ(summary.connection_lost, std::nullopt);
}

// A phone whose own delay varies from read to read: a late answer adds time to that read alone, and
// the reads do not shrink for it. A 20 MiB video whose reads wait 1 s, every third 2 s, over a fast
// link takes at most twice the reading of whole chunks; over 100,000 bytes a second, with reads
// that wait 0.5 s, every third 1.5 s, the reads bring at least half the bytes a second of reads
// sized as the link and the usual delay are (the late answers' time counted in both). Each read
// is judged by what the phone and the link made of its size, the PC's part left out.
TEST(PhoneDelay, APhoneWhoseDelayVariesFromReadToReadIsReadAtTheLinksPace) {
    for (const testing::VaryingDelay& row : testing::VARYING_DELAYS) {
        SCOPED_TRACE(row.name);
        Bench bench;
        const std::string path = "/DCIM/100APPLE/IMG_0001.MOV";
        bench.add(path, std::string(static_cast<std::size_t>(row.size), 'v'));
        const auto clock = std::make_shared<SharedScaledClock>(0.2);
        DelayedPhone phone(
            clock, [](double) { return 0.0; }, row.rate, {{path, row.size}});
        std::atomic<int> reads{0};
        phone.reads_wait([&](double) { return ++reads % 3 == 0 ? row.later : row.wait; });
        bench.phone->set_hook(std::ref(phone));
        const transfer_summary summary = bench.run({{path, row.size}}, {.num_workers = 1, .clock = clock});
        bench.phone->set_hook({});

        EXPECT_EQ(summary.copied, 1);
        EXPECT_EQ(summary.errors, std::vector<std::string>{});
        double reading = 0;
        std::string sizes;
        for (const DelayedPhone::Read& read : phone.reads()) {
            reading += read.meant;
            sizes += " " + std::to_string(read.asked);
        }
        if (row.rate == 0) {
            EXPECT_LE(reading, 2 * row.whole_chunks()) << "reads of" << sizes;
            std::printf("%s: %.1f s of reading (whole chunks: %.1f s)\n", row.name, reading, row.whole_chunks());
        } else {
            const double pace = static_cast<double>(row.size) / reading;
            EXPECT_GE(pace, row.link_sized_pace() / 2) << "reads of" << sizes;
            std::printf("%s: %.0f bytes a second (sized as the link is: %.0f)\n", row.name, pace,
                        row.link_sized_pace());
        }
    }
}

}  // namespace
}  // namespace ky::pull_engine
