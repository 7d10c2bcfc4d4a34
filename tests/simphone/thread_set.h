#pragma once
// The threads of the simulated phone's connections. Each runs one connection to its end; the set
// joins finished threads as new ones start, and join_all() waits for every one (after the owner
// has shut their sockets down).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ky::simphone {

class ThreadSet {
public:
    ThreadSet() = default;
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;
    ~ThreadSet() { join_all(); }

    // Starts a named thread running `fn`. Any thread.
    void start(const std::string& name, std::function<void()> fn);
    // Joins every thread, including ones started while it waits.
    void join_all();

private:
    std::mutex mutex_;
    std::map<uint64_t, std::jthread> threads_;
    std::vector<uint64_t> finished_;
    uint64_t next_id_ = 0;
};

}  // namespace ky::simphone
