#pragma once
// One worker's writing to the temporary files of its copies, as the run's figures read it: every
// byte it has written (a file written again after its connection dropped included, so the count
// never falls), and whether a chunk of its is being written now. A worker holding a chunk the PC
// writes waits for the disk, not for the phone, however long a slow disk shared with the other
// workers takes: only the engine knows which of the two a worker waits for, so it tells it rather
// than leave the figures to guess it from the time between chunks. Its worker changes it; any
// thread reads it.

#include <atomic>
#include <cstdint>

namespace ky::pull_engine {

class WorkerWrites {
  public:
    // A chunk read from the phone goes to the disk now.
    void chunk_begins() { writing_.store(true); }
    // The chunk's write has ended: `bytes` of it are in the temporary file (none when the write
    // failed, or when a new attempt starts over).
    void chunk_ends(std::int64_t bytes) {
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
