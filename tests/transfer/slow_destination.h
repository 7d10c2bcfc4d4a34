#pragma once
// A destination that takes `rate` bytes a second, for whole runs through the engine or either
// window, as a slow disk behind the system's cache does. It writes the chunks it is given in one of
// three ways (`Sharing`): one at a time in the order they come, a worker's write returning once no
// more than CACHE seconds of the disk's work are left behind it, so that several workers sharing it
// are each held their turn, never released together; or all at once, each at an equal share of its
// rate, as the system's write-back shares a slow disk among the programs that write to it, a
// worker's write returning once its chunk is written or no more than CACHE seconds of the disk's
// work are left, so that three workers' chunks of a megabyte each take 21 s on a disk of 150,000
// bytes a second and are done together; or behind a cache that takes every chunk at once, the disk
// writing all it holds at an equal share of its rate, a copy's sync returning once every chunk of
// that copy is written, as a slow disk behind the system's page cache takes a file's whole time at
// its sync. Any way, from its first chunk on the copies move at the destination's pace, whatever
// the phone could give. What it wrote is known: `pace` tells the bytes
// a second it truly wrote over a stretch of the clock, its idle moments counted.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/event.h"
#include "transfer/transfer_controller.h"

namespace ky::pull_engine::testing {

class SlowDestination {
  public:
    enum class Sharing {
        in_turn,  // one chunk at a time, in the order they come
        at_once,  // every chunk it holds at once, each at an equal share of the rate
        at_sync,  // as at_once, but every chunk taken into the cache at once, and a sync waits for its copy's
    };

    SlowDestination(double rate, std::shared_ptr<const EventClock> clock, Sharing sharing = Sharing::in_turn)
        : state_(std::make_shared<State>(rate, std::move(clock), sharing)) {}

    // The options of a run into the destination, on the destination's clock.
    TransferOptions apply(TransferOptions options) const {
        options.clock = state_->clock;
        options.writing = [state = state_](DiskWrite write, std::int64_t bytes) {
            if (write == DiskWrite::chunk) state->hold(bytes);
            if (write == DiskWrite::sync && state->sharing == Sharing::at_sync) state->sync();
        };
        return options;
    }
    // How many chunks waited for the destination.
    int held() const { return state_->held.load(); }
    // The bytes a second the destination wrote from `from` to `to` on its clock: its rate for every
    // moment it had work, nothing for those it waited for a chunk.
    double pace(double from, double to) const { return state_->pace(from, to); }

    // Seconds of the disk's work its cache takes in ahead of it.
    static constexpr double CACHE = 1.0;

  private:
    struct State {
        State(double rate, std::shared_ptr<const EventClock> clock, Sharing sharing)
            : rate(rate), clock(std::move(clock)), sharing(sharing) {}

        void hold(std::int64_t bytes) {
            if (sharing == Sharing::at_once) {
                hold_shared(bytes);
                return;
            }
            if (sharing == Sharing::at_sync) {
                cache(bytes);
                return;
            }
            double until = 0;
            {
                std::lock_guard lock(mutex);
                const double now = clock->monotonic();
                if (!done) done = now;
                if (*done < now) {
                    idle.push_back({*done, now});
                    done = now;
                }
                *done += static_cast<double>(bytes) / rate;
                until = *done - CACHE;
            }
            const double wait = until - clock->monotonic();
            if (wait <= 0) return;
            ++held;
            clock->wait(never, wait);
        }

        // Writes the chunk beside every other the disk holds, each at its share of the rate, and
        // returns once it is written or the disk's work left fits in its cache.
        void hold_shared(std::int64_t bytes) {
            std::unique_lock lock(mutex);
            written_until(clock->monotonic());
            const std::uint64_t mine = ++chunks_taken;
            chunks[mine] = static_cast<double>(bytes);
            for (bool waited = false;; waited = true) {
                double work = 0;  // bytes the disk has left to write
                for (const auto& [chunk, left] : chunks) work += left;
                done = written_at + work / rate;
                const auto left = chunks.find(mine);
                if (left == chunks.end() || work <= CACHE * rate) return;
                // With no chunk coming, the work left fits in the cache after this long, and this
                // chunk is written once every chunk with less left is and it has had as much.
                double own = 0;
                for (const auto& [chunk, other] : chunks) own += std::min(other, left->second);
                const double wait = std::min(work - CACHE * rate, own) / rate;
                if (!waited) ++held;
                lock.unlock();
                clock->wait(never, wait);
                lock.lock();
                written_until(clock->monotonic());
            }
        }

        // Takes the chunk into the cache at once, for the disk to write beside every other it holds.
        void cache(std::int64_t bytes) {
            std::lock_guard lock(mutex);
            written_until(clock->monotonic());
            const std::uint64_t mine = ++chunks_taken;
            chunks[mine] = static_cast<double>(bytes);
            owners[mine] = std::this_thread::get_id();
            double work = 0;
            for (const auto& [chunk, left] : chunks) work += left;
            done = written_at + work / rate;
        }

        // Returns once every chunk the calling worker gave is written, the disk writing all it holds
        // at an equal share of its rate; it looks again at least every second, as chunks come.
        void sync() {
            std::unique_lock lock(mutex);
            for (bool waited = false;; waited = true) {
                written_until(clock->monotonic());
                double own = 0;  // the most left of one of this worker's chunks
                for (const auto& [chunk, left] : chunks)
                    if (owners[chunk] == std::this_thread::get_id()) own = std::max(own, left);
                if (own <= 0) return;
                double work = 0;  // what the disk writes until this worker's chunks are written
                for (const auto& [chunk, left] : chunks) work += std::min(left, own);
                if (!waited) ++held;
                lock.unlock();
                clock->wait(never, std::min(1.0, work / rate));
                lock.lock();
            }
        }

        // Brings what the disk has written up to `now`: every chunk it holds at an equal share of
        // the rate, the smallest ones done first; a moment with none, after its first, is idle.
        void written_until(double now) {
            while (written_at < now) {
                if (chunks.empty()) {
                    if (chunks_taken > 0) idle.push_back({written_at, now});
                    written_at = now;
                    return;
                }
                const double each = rate / static_cast<double>(chunks.size());
                double least = chunks.begin()->second;
                for (const auto& [chunk, left] : chunks) least = std::min(least, left);
                const double step = std::min(now - written_at, least / each);
                for (auto& [chunk, left] : chunks) left -= step * each;
                written_at += step;
                std::erase_if(chunks, [this](const auto& chunk) {
                    if (chunk.second > 1e-6) return false;
                    owners.erase(chunk.first);
                    return true;
                });
            }
        }

        double pace(double from, double to) const {
            std::lock_guard lock(mutex);
            if (to <= from) return 0;
            std::vector<gap> gaps = idle;
            gaps.push_back({done.value_or(from), to});  // after its last chunk, or with none at all
            double waited = 0;
            for (const gap& one : gaps) waited += std::max(0.0, std::min(one.to, to) - std::max(one.from, from));
            return rate * (to - from - waited) / (to - from);
        }

        const double rate;
        const std::shared_ptr<const EventClock> clock;
        const Sharing sharing;
        const Event never;
        mutable std::mutex mutex;
        struct gap {
            double from;
            double to;
        };
        std::vector<gap> idle;      // the moments it waited for a chunk, from its first on
        std::optional<double> done;  // when it has written every chunk it took
        // All at once: the bytes left of each chunk it holds, by the order it came in, as they
        // stood at `written_at`, and how many chunks it has taken.
        std::map<std::uint64_t, double> chunks;
        std::map<std::uint64_t, std::thread::id> owners;  // the worker that gave each chunk
        double written_at = 0;
        std::uint64_t chunks_taken = 0;
        std::atomic<int> held{0};
    };
    std::shared_ptr<State> state_;
};

// A copy onto a disk shared by three workers, as both windows are shown one: the files by name
// with their sizes, the disk's bytes a second, and from how many bytes shown on the disk has held
// every worker at its pace for longer than a speed's window.
struct SharedDiskCopy {
    const char* name;
    std::map<std::string, std::int64_t> files;
    double rate;
    std::int64_t settled;
};

inline std::vector<SharedDiskCopy> shared_disk_copies() {
    constexpr std::int64_t PHOTO = 2'000'000;
    return {
        {"eight photos of 2 MB, 150,000 bytes a second",
         {{"IMG_0001.JPG", PHOTO},
          {"IMG_0002.JPG", PHOTO},
          {"IMG_0003.JPG", PHOTO},
          {"IMG_0004.JPG", PHOTO},
          {"IMG_0005.JPG", PHOTO},
          {"IMG_0006.JPG", PHOTO},
          {"IMG_0007.JPG", PHOTO},
          {"IMG_0008.JPG", PHOTO}},
         150'000,
         4'000'000},
        {"two photos of 2 MB and videos of 4 and 8 MiB, 200,000 bytes a second",
         {{"IMG_0001.JPG", PHOTO}, {"IMG_0002.JPG", PHOTO}, {"IMG_0003.MOV", 4 << 20}, {"IMG_0004.MOV", 8 << 20}},
         200'000,
         4'000'000},
    };
}

// Each of `files` (by name, with its size) is in `dest` once and whole, and no temporary copy is
// left behind.
inline void expect_each_saved_once(const std::filesystem::path& dest,
                                   const std::map<std::string, std::int64_t>& files) {
    std::map<std::string, std::vector<std::uintmax_t>> saved;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dest))
        if (entry.is_regular_file()) saved[entry.path().filename().string()].push_back(entry.file_size());
    for (const auto& [name, bytes] : files)
        EXPECT_EQ(saved[name], std::vector<std::uintmax_t>{static_cast<std::uintmax_t>(bytes)}) << name;
    for (const auto& [name, sizes] : saved) EXPECT_FALSE(name.starts_with(".ky-")) << name << " left behind";
}

}  // namespace ky::pull_engine::testing
