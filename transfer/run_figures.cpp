#include "transfer/run_figures.h"

#include <algorithm>

namespace ky::pull_engine {

RunFigures::RunFigures(std::shared_ptr<const EventClock> clock)
    : clock_(std::move(clock)), started_(clock_->monotonic()), readers_{{0, {.points = {{0.0, 0}}}}} {}

void RunFigures::pause() {
    std::lock_guard lock(mutex_);
    if (paused_at_ < 0) paused_at_ = clock_->monotonic();
}

void RunFigures::resume() {
    std::lock_guard lock(mutex_);
    if (paused_at_ < 0) return;
    paused_seconds_ += clock_->monotonic() - paused_at_;
    paused_at_ = -1;
}

bool RunFigures::paused() const {
    std::lock_guard lock(mutex_);
    return paused_at_ >= 0;
}

double RunFigures::elapsed() const {
    std::lock_guard lock(mutex_);
    return elapsed_locked();
}

double RunFigures::elapsed_locked() const {
    const double now = paused_at_ >= 0 ? paused_at_ : clock_->monotonic();
    return std::max(0.0, now - started_ - paused_seconds_);
}

void RunFigures::add_copied(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    copied_ += bytes;
}

std::int64_t RunFigures::copied() const {
    std::lock_guard lock(mutex_);
    return copied_;
}

void RunFigures::stats(std::int64_t completed, std::int64_t total, std::int64_t bytes_done,
                       std::int64_t bytes_total) {
    std::lock_guard lock(mutex_);
    stats_.completed = completed;
    stats_.total = total;
    stats_.bytes_done = bytes_done;
    stats_.bytes_total = bytes_total;
}

bool RunFigures::worker(int wid, const std::string& status) {
    std::lock_guard lock(mutex_);
    const bool before = reconnecting_locked();
    workers_[wid] = status;
    return reconnecting_locked() != before;
}

bool RunFigures::reconnecting() const {
    std::lock_guard lock(mutex_);
    return reconnecting_locked();
}

// A worker that lost its connection waits and opens a new one; while another still copies, the
// copy moves and its estimate holds.
bool RunFigures::reconnecting_locked() const {
    bool waiting = false;
    for (const auto& [wid, status] : workers_) {
        if (status == "copying" || status == "converting") return false;
        waiting = waiting || status == "reconnecting";
    }
    return waiting;
}

copy_figures RunFigures::figures(const live_progress& now) {
    std::lock_guard lock(mutex_);
    copy_figures shown;
    shown.completed = std::max(stats_.completed, now.completed);
    shown.total = std::max(stats_.total, now.total);
    // A failed file is neither done nor read any more until it is retried: the total leaves it out
    // as the time left does, so the bar fills as the copy ends.
    shown.bytes_total =
        std::max<std::int64_t>(0, std::max(stats_.bytes_total, now.bytes_total) - now.bytes_failed);
    // What the engine counts now: a drop takes the dropped file's bytes in flight out of it.
    const std::int64_t counted = std::max(stats_.bytes_done, now.bytes_done + now.bytes_in_flight);
    // What was read of a file that then failed is no part of the bytes shown any more than the
    // file is of the total: the bytes held for a re-read fall by the failed file's bytes, so a
    // file read whole and failed leaves no full bar behind while the next one is read. A retried
    // file comes back into the total alone; its reads start again from nothing.
    if (now.bytes_failed > failed_)
        bytes_shown_ = std::max(counted, bytes_shown_ - (now.bytes_failed - failed_));
    failed_ = now.bytes_failed;
    bytes_shown_ = std::max(bytes_shown_, counted);
    shown.bytes = shown.bytes_total > 0 ? std::min(bytes_shown_, shown.bytes_total) : bytes_shown_;

    // Only what was read from the phone makes the speed: an earlier copy kept reads nothing. The
    // engine's count of bytes read falls on a drop; the re-read that follows is reading all the
    // same. From the fall until the reads start again the copy waits for a new connection: that
    // wait is no pace of the phone's, and once it is over the rest is read at the phone's pace, so
    // the speed's clock leaves it out as it leaves pauses out.
    shown.elapsed = elapsed_locked();
    const std::int64_t engine_read = std::max(copied_, now.bytes_copied) + now.bytes_in_flight;
    if (engine_read > engine_read_) {
        read_ += engine_read - engine_read_;
        waiting_ = false;
    } else if (waiting_) {
        waited_ += shown.elapsed - sampled_at_;
    }
    if (engine_read < engine_read_) waiting_ = true;
    engine_read_ = engine_read;
    sampled_at_ = shown.elapsed;
    const double reading = shown.elapsed - waited_;
    if (read_ == 0) unread_at_ = reading;
    else if (!reading_from_) reading_from_ = unread_at_;

    // Each worker's pace, of those still moving; a worker's stillness is timed on the run's clock,
    // which a wait for a new connection does not stop.
    double speed = 0.0;
    double newest = 0.0;  // the sum of the moving workers' paces of their newest chunks
    const auto take = [&](reader& worker, std::int64_t written, std::int64_t read, double took,
                          bool writing) {
        if (written > worker.written || read > worker.read) worker.moved_at = shown.elapsed;
        if (written > worker.written) worker.wrote_at = shown.elapsed;
        worker.written = written;
        worker.writing = writing;
        worker.took = took;
        note(worker, reading, sampled_, written, read, took);
        const double worker_pace = pace(worker, reading);
        if (!moving(worker, shown.elapsed)) return;
        speed += worker_pace;
        newest += newest_pace(worker);
    };
    if (now.reads.empty()) take(readers_[0], read_, read_, 0.0, false);
    for (const auto& [wid, reads] : now.reads) {
        // An engine that tells a worker's reads alone writes what it reads at once.
        const auto written = now.written.find(wid);
        auto [worker, first] = readers_.try_emplace(wid);
        if (first)
            worker->second.moved_at = worker->second.wrote_at = shown.elapsed;  // it has just taken a file
        take(worker->second, written != now.written.end() ? written->second : reads.bytes, reads.bytes,
             reads.took, now.writing.contains(wid));
    }
    sampled_ = reading;
    // A phone that holds its replies lets sessions open, so no worker reports a reconnect: the
    // engine says the copy waits for it.
    shown.reconnecting = reconnecting_locked() || now.waiting_for_phone;
    if (!shown.reconnecting) shown.speed = speed;
    // A wait for the phone tells no pace: the speeds on either side of it are compared.
    // Nor does a pace still climbing: reads that grow from small first ones, each newest chunk
    // well quicker than the window's.
    const bool trust = !shown.reconnecting && trusted(reading, speed) && newest <= TRUST_FACTOR * speed;
    // What is still to be read, the bytes of a dropped file read again included, at that pace.
    // Before the engine has told what it reads, every byte not yet done.
    const std::int64_t left =
        now.bytes_to_read ? std::max<std::int64_t>(0, *now.bytes_to_read - now.bytes_copied - now.bytes_in_flight)
                          : shown.bytes_total - std::min(counted, shown.bytes_total);
    const bool settled = reading_from_ && reading - *reading_from_ >= MIN_READING;
    if (settled && trust && left > 0) shown.eta = static_cast<double>(left) / shown.speed;
    return shown;
}

bool RunFigures::moving(const reader& reader, double now) {
    const std::deque<point>& points = reader.points;
    const double chunk = points.size() >= 2 ? points.back().at - points[points.size() - 2].at : 0.0;
    const double newest = std::max(reader.took, chunk);
    if (now - reader.moved_at <= std::clamp(QUIET_FACTOR * newest, QUIET_LEAST, QUIET_MOST)) return true;
    // A worker whose chunk the PC is writing moves at least as long as any other, and at most until
    // QUIET_MOST after its newest chunk written. Its time goes to the disk, not to the phone, and a
    // slow disk writes the chunks of every worker that shares it: a megabyte's chunk at a third of
    // 150,000 bytes a second takes 21 s, after chunks the disk's cache took in at once. A disk that
    // takes no write at all is a copy that stands still all the same: QUIET_MOST is the longest any
    // speed stands after the newest byte, and timed from its newest chunk written, the worker stops
    // with the bytes shown, which grow with that chunk.
    return reader.writing && now - reader.wrote_at <= QUIET_MOST;
}

double RunFigures::newest_pace(const reader& reader) {
    const std::deque<point>& points = reader.points;
    if (points.size() < 2) return 0.0;
    const point& newest = points.back();
    // Its pace over the chunks of the span the speeds are compared over, up to its newest: from the
    // oldest point within that span before it, and at least from the chunk before. One chunk alone
    // is no measure of a climbing pace where more came in the span: a busy machine's samples may
    // see it a moment after the one before. A point before a long wait is left out, so the chunks
    // after it are judged on their own.
    std::size_t first = points.size() - 2;
    while (first > 0 && points[first - 1].at >= newest.at - TRUST_SPAN) --first;
    const double span = newest.at - points[first].at;
    return span > 0 ? static_cast<double>(newest.written - points[first].written) / span : 0.0;
}

bool RunFigures::trusted(double at, double speed) {
    while (!speeds_.empty() && speeds_.front().first <= at - TRUST_SPAN) speeds_.pop_front();
    const bool held = speed > 0 && std::all_of(speeds_.begin(), speeds_.end(), [speed](const auto& then) {
                          return then.second * TRUST_FACTOR >= speed && then.second <= speed * TRUST_FACTOR;
                      });
    speeds_.emplace_back(at, speed);
    return held;
}

void RunFigures::note(reader& reader, double at, double sampled, std::int64_t written, std::int64_t read,
                      double took) {
    std::deque<point>& points = reader.points;
    reader.read = read;
    if (!reader.answered) {
        // Until its first read is answered, the newest sample is when the reading may have begun.
        if (read == 0) {
            points = {{at, written}};
            return;
        }
        reader.answered = true;
        // Its first read was asked before its answer by the time it took, maybe before the sample
        // that saw nothing read. A worker first seen with bytes read had taken no file at the
        // sample before (or when the figures began, before the first).
        if (points.empty())
            points.push_back({sampled, 0});
        else
            points.front().at = std::min(points.front().at, at - took);
    }
    if (written <= points.back().written) return;
    // Chunks seen at one time (paused, or waiting for the phone) are one; the first keeps what was
    // written before it, so what the next ones bring was written since then.
    if (points.back().at < at || points.size() == 1)
        points.push_back({at, written});
    else
        points.back().written = written;
    reader.read_then = read;
}

double RunFigures::pace(reader& reader, double at) {
    std::deque<point>& points = reader.points;
    if (points.size() < 2) return 0.0;
    const point& newest = points.back();
    const point& before = points[points.size() - 2];
    // Its pace up to its newest chunk, from the newest point at least a window before it.
    std::size_t first = 0;
    while (first + 2 < points.size() && points[first + 1].at <= newest.at - SPEED_WINDOW) ++first;
    const double span = newest.at - points[first].at;
    if (span <= 0) return 0.0;
    const double up_to = static_cast<double>(newest.written - points[first].written) / span;
    // Its next chunk brings the bytes it has read since (a slow disk's next write), or, while it
    // still reads them, about as many as its newest: at that pace they take so long, and until
    // then the window ends at its newest chunk. A worker that waits longer has slowed down, and
    // its window goes on.
    const std::int64_t coming = std::max(reader.read - reader.read_then, newest.written - before.written);
    const double end = std::max(newest.at, at - static_cast<double>(coming) / up_to);
    // The first point kept is the newest one at least a window old, but never the newest chunk: a
    // window holds at least one chunk with the time it took.
    while (points.size() > 2 && points[1].at <= end - SPEED_WINDOW) points.pop_front();
    const point& since = points.front();
    return static_cast<double>(points.back().written - since.written) / (end - since.at);
}

}  // namespace ky::pull_engine
