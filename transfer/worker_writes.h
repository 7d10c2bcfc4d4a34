#pragma once
// One worker's writing to the temporary files of its copies, as the run's figures read it: every
// byte it has written (a file written again after its connection dropped included, so the count
// never falls), and whether it is writing now: a chunk, or a copy's sync and what follows it until
// the copy is recorded. A worker whose writing the PC holds waits for the disk, not for the phone,
// however long a slow disk shared with the other workers takes: only the engine knows which of
// the two a worker waits for, so it tells it rather than leave the figures to guess it from the
// time between chunks. Its worker changes it; any thread reads it.

#include <atomic>
#include <cstdint>

namespace ky::pull_engine {

class WorkerWrites {
  public:
    // A chunk read from the phone, or a copy's sync, goes to the disk now.
    void write_begins() { writing_.store(true); }
    // The write has ended: `bytes` of a chunk are in the temporary file (none after a sync, when
    // the write failed, or when a new attempt starts over).
    void write_ends(std::int64_t bytes) {
        written_.fetch_add(bytes);
        writing_.store(false);
    }

    std::int64_t written() const { return written_.load(); }
    bool writing() const { return writing_.load(); }

  private:
    std::atomic<std::int64_t> written_{0};
    std::atomic<bool> writing_{false};
};

}  // namespace ky::pull_engine
