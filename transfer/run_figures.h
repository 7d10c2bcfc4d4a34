#pragma once
// The figures of one run as an interface shows them while it copies, the same in both windows:
// the engine's statistics, which come after each file, raised to its figures of the moment, which
// also count what has been read of the files being copied now; and the run's own clock, which
// stands still while the copy is paused, so the elapsed time and the speed are those of copying.
// The bytes shown never fall but by a failed file's: the bytes in flight of a file whose
// connection dropped leave the engine's count and are read again, and until the new reads pass
// them the bytes shown hold; a file that fails, read whole or in part, is read no more, and what
// was read of it leaves the bytes shown as its size leaves the total, so the bar never stands
// full while the next file is read.
// The speed is the copy's recent pace: every byte written from the phone to the PC, a re-read
// included, over the last SPEED_WINDOW seconds of the run's clock, the wait for a new connection
// after a drop left out, so it follows a change of pace (small photos, then a large video) and a
// re-read counts as copying. A worker copies a chunk at a time: it reads it from the phone, whose
// answer brings all its bytes at once, then writes it, and only then asks for the next, so the
// time from one chunk written to the next holds the phone's time and the PC's (its writing, and a
// file's sync, publishing and the opening of the next), wherever most of it goes. Each worker's
// pace is taken from chunk to chunk and the speed is the sum of the workers' paces: a worker's
// window starts at its newest chunk written at least a window before the window's end (when its
// reading began while there is none, its first read's own time included), never later than the
// chunk before its newest, and ends at its newest chunk for as long as the next may still be on
// its way: as long as the bytes it has read since, or else as many as its newest chunk's, take at
// its pace. So a read of many seconds over a slow link and a chunk a slow disk takes seconds to
// write are neither a burst nor a pause, and the speed stays while bytes flow. A worker that has
// brought no byte, read or written, for clearly longer than its newest read or chunk took (QUIET_*,
// on the run's clock, which a wait for a new connection does not stop) has no pace at all: reads
// held, or cut by the device layer's limit and asked again in vain, are a copy that stands still,
// whatever it moved before. Only a wait for the phone is such a stop: a worker whose chunk the PC
// is writing, or whose copy it syncs and records (the engine tells which), waits for the disk, and
// a slow disk shared by several workers takes each one's chunk as long as all of theirs, so it
// moves until QUIET_MOST after its newest chunk written; a disk that takes no write for longer is
// a copy that stands still. Where the engine
// tells no worker's reads, its count of bytes copied is taken as one worker's whose reads take no
// time; where it tells a worker's reads but not its bytes written, they are written as they come.
// Its clock starts with the reading: the preparation before the first read, and the verifying of
// earlier copies that come first, are no pace of the phone's.
// The time left is what the engine has still to read (a re-read included) at that pace: earlier
// copies it only verifies and keeps are nothing to read, wherever they wait in the queue, and a
// file that failed is read no more unless it is retried. The bytes' total is measured alike: a
// failed file's bytes leave it until the file is retried, so the bar fills as the copy ends and
// the bytes shown are of the files that are saved or still to be read. There is
// none before MIN_READING seconds of reading, while every worker that has a file is reconnecting
// or the engine says the copy waits for its phone, or when nothing is left to read; nor until the
// speed has held within TRUST_FACTOR of itself for the last TRUST_SPAN seconds of copying, and the
// workers' chunks of that span together (at least each one's newest) are no more than
// TRUST_FACTOR times quicker than it: a pace still climbing from small slow first reads, or just
// back from standing still, would promise hours for a copy of minutes. Any thread; it guards
// itself and calls nothing while it holds its lock.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "transfer/transfer_types.h"

namespace ky::pull_engine {

struct copy_figures {
    std::int64_t completed = 0;  // files copied plus skipped
    std::int64_t total = 0;      // files of the run
    std::int64_t bytes = 0;      // saved, and read of the files in flight
    std::int64_t bytes_total = 0;  // of the files of the run, those failed and not retried left out
    double speed = 0.0;            // bytes copied from the phone per second of copying; 0 while reconnecting
    double elapsed = 0.0;  // seconds of copying, pauses left out
    std::optional<double> eta;  // seconds left, when there is a speed and bytes left and no reconnect
    // The copy waits for its phone: its connection to come back, or a phone that holds its replies.
    bool reconnecting = false;
};

class RunFigures {
  public:
    // Seconds of copying the speed is taken over: long enough that the pause between one file's
    // last read and the next file's first barely moves it, short enough to follow a new pace
    // within seconds.
    // Before that much reading, the speed is that of all the reading so far.
    static constexpr double SPEED_WINDOW = 5.0;
    // Seconds of reading before the pace tells a time left: each worker's first reads wait for the
    // phone to open its file, so a shorter start says more of that wait than of the phone's pace
    // and would promise hours for a copy of a minute. Enough for several small photos per worker.
    static constexpr double MIN_READING = 2.0;
    // A worker that brought no byte for QUIET_FACTOR times the seconds its newest read or chunk
    // took, at least QUIET_LEAST (a quick phone's pause between files: closing one, opening the
    // next) and at most QUIET_MOST, has stopped moving; one whose writing the PC holds, once
    // QUIET_MOST has gone since its newest chunk written.
    static constexpr double QUIET_FACTOR = 3.0;
    static constexpr double QUIET_LEAST = 10.0;
    static constexpr double QUIET_MOST = 30.0;
    // The time left is told once every speed of the last TRUST_SPAN seconds of copying was within
    // TRUST_FACTOR of the speed now, none of them nothing.
    static constexpr double TRUST_SPAN = 2.0;
    static constexpr double TRUST_FACTOR = 2.0;

    // The run's clock starts now.
    explicit RunFigures(std::shared_ptr<const EventClock> clock);

    // Stops and restarts the run's clock; a second pause or a resume while running does nothing.
    void pause();
    void resume();
    bool paused() const;
    // Seconds the run has gone, its pauses left out.
    double elapsed() const;

    // A file read from the phone was saved (an earlier copy kept reads nothing).
    void add_copied(std::int64_t bytes);
    std::int64_t copied() const;
    // The engine's statistics after a file.
    void stats(std::int64_t completed, std::int64_t total, std::int64_t bytes_done, std::int64_t bytes_total);
    // A worker's newest status; true when this changed whether the run is reconnecting.
    bool worker(int wid, const std::string& status);
    bool reconnecting() const;

    // The figures from the newest statistics and the engine's figures `now`; each count is the
    // larger of the two, since the statistics may lag, and never below what was shown before.
    // Each call is also a sample of the bytes copied for the speed.
    copy_figures figures(const live_progress& now);

  private:
    double elapsed_locked() const;
    bool reconnecting_locked() const;

    const std::shared_ptr<const EventClock> clock_;
    mutable std::mutex mutex_;
    double started_;
    double paused_seconds_ = 0;
    double paused_at_ = -1;  // when the running pause began; below 0 while running
    std::int64_t copied_ = 0;
    live_progress stats_;
    std::int64_t bytes_shown_ = 0;  // the most bytes shown so far, less the failed files' since
    std::int64_t failed_ = 0;       // the engine's bytes of failed files at the last sample
    // Every byte read from the phone so far, the bytes read again after a drop included: the
    // engine's count of bytes read falls on a drop, and only its rises are added here.
    std::int64_t read_ = 0;
    std::int64_t engine_read_ = 0;  // the engine's count of bytes read at the last sample
    double sampled_at_ = 0;         // the run's clock at the last sample
    bool waiting_ = false;          // the engine's count fell and has not risen since
    double waited_ = 0;             // seconds of the run's clock spent so, between samples
    double unread_at_ = 0;          // the speed's clock at the last sample before the first read
    std::optional<double> reading_from_;  // the speed's clock when the reading began
    // A moment of a worker's copying, on the speed's clock: when a sample first saw `written`
    // bytes written, or when its reading began, with what it had written then.
    struct point {
        double at;
        std::int64_t written;
    };
    // One worker's copying as the samples saw it, or the engine's count of bytes copied when it
    // tells no worker's bytes.
    struct reader {
        // Its chunks written in the window and the newest one before it, or when its reading
        // began while that is the one before; until its first read is answered, only the newest
        // sample.
        std::deque<point> points;
        bool answered = false;       // a read of it has been answered
        std::int64_t read = 0;       // its bytes read at the newest sample
        std::int64_t read_then = 0;  // and when its newest chunk was seen written
        std::int64_t written = 0;    // its bytes written at the newest sample
        double took = 0;             // how long its newest read took
        double moved_at = 0;         // the run's clock when its bytes read or written last grew
        double wrote_at = 0;         // the run's clock when its bytes written last grew
        bool writing = false;        // a chunk or a copy of it is being written to the PC
    };
    std::map<int, reader> readers_;
    double sampled_ = 0;                  // the speed's clock at the last sample, or when the figures began
    std::map<int, std::string> workers_;  // each worker's newest status
    // The speeds of the last TRUST_SPAN seconds of the speed's clock, those of waits for the phone
    // left out: a speed and when.
    std::deque<std::pair<double, double>> speeds_;

    // Takes the worker's newest counts into its points at `at` on the speed's clock: its bytes
    // written and read, and how long its newest read took; `sampled`: the sample before.
    static void note(reader& reader, double at, double sampled, std::int64_t written, std::int64_t read,
                     double took);
    // The worker's pace at `at`: bytes per second of the speed's clock.
    static double pace(reader& reader, double at);
    // The worker's pace over its chunks of the last TRUST_SPAN seconds up to its newest (at least one).
    static double newest_pace(const reader& reader);
    // Whether the worker has brought a byte recently enough, or waits for the PC to write its
    // chunk, `now` on the run's clock.
    static bool moving(const reader& reader, double now);
    // Whether `speed`, at `at` on the speed's clock, has held long enough to tell a time left by;
    // keeps it among the speeds of the span.
    bool trusted(double at, double speed);
};

}  // namespace ky::pull_engine
