#pragma once
// The threads that serve the local server's requests: a fixed set of named threads taking
// connections in turn, so that every line they log carries their name.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace ky::webdesk {

class RequestThreads : public httplib::TaskQueue {
  public:
    // Starts `count` threads named "local-request".
    explicit RequestThreads(std::size_t count);
    // Ends and joins the threads (after shutdown, if it was not called).
    ~RequestThreads() override;

    // Queues one connection's work. Called by the server's listening thread.
    void enqueue(std::function<void()> fn) override;
    // Lets the threads finish what is queued, then joins them.
    void shutdown() override;

  private:
    void _serve();

    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    bool _ending = false;
    std::vector<std::jthread> _threads;
};

}  // namespace ky::webdesk
