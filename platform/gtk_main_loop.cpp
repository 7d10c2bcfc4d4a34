#include "platform/gtk_main_loop.h"

#include <glib.h>

#include <condition_variable>
#include <exception>
#include <list>
#include <memory>
#include <mutex>

#include "core/error.h"

namespace ky::platform {
namespace {

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_work(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// An idle source on the default context always runs inside the loop's dispatch; unlike
// g_main_context_invoke it never runs the work on the calling thread.
void queue(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), delete_work);
}

const char* const LOOP_ENDED = "The window's main loop has ended";

}  // namespace

// One invoke waiting for the loop. `started` and `done` change under the queue's mutex.
struct Invocation {
    bool started = false;
    bool done = false;
    std::exception_ptr error;
};

// What the loop still owes: the invokes queued and not yet started. Shared with every queued
// work, which may run after the GtkMainLoop object has gone.
struct GtkMainLoop::Queue {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::list<std::shared_ptr<Invocation>> waiting;
};

GtkMainLoop::GtkMainLoop() : owner_(std::this_thread::get_id()), queue_(std::make_shared<Queue>()) {}

void GtkMainLoop::invoke(std::function<void()> work) {
    if (on_ui_thread()) {
        work();
        return;
    }
    auto invocation = std::make_shared<Invocation>();
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->ended) throw Error(LOOP_ENDED);
        queue_->waiting.push_back(invocation);
    }
    queue([queue = queue_, invocation, work = std::move(work)] {
        {
            std::lock_guard lock(queue->mutex);
            if (invocation->done) return;  // given up when the loop was marked as ended
            invocation->started = true;
            queue->waiting.remove(invocation);
        }
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(queue->mutex);
        invocation->error = error;
        invocation->done = true;
        queue->changed.notify_all();
    });
    std::unique_lock lock(queue_->mutex);
    queue_->changed.wait(lock, [&] { return invocation->done; });
    if (invocation->error) std::rethrow_exception(invocation->error);
}

void GtkMainLoop::invoke_async(std::function<void(Done done)> work) {
    auto invocation = std::make_shared<Invocation>();
    // Marks the invocation as done with `error`, unless end() got there first.
    Done done = [queue = queue_, invocation](std::exception_ptr error) {
        std::lock_guard lock(queue->mutex);
        if (invocation->done) return;
        invocation->error = error;
        invocation->done = true;
        queue->waiting.remove(invocation);
        queue->changed.notify_all();
    };
    if (on_ui_thread()) {
        {
            std::lock_guard lock(queue_->mutex);
            if (queue_->ended) throw Error(LOOP_ENDED);
            queue_->waiting.push_back(invocation);
        }
        try {
            work(done);
        } catch (...) {
            done(std::current_exception());
        }
        for (;;) {
            {
                std::lock_guard lock(queue_->mutex);
                if (invocation->done) break;
            }
            g_main_context_iteration(nullptr, TRUE);
        }
        if (invocation->error) std::rethrow_exception(invocation->error);
        return;
    }
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->ended) throw Error(LOOP_ENDED);
        // Stays listed while it runs and until `done`, so that end() can still fail it.
        queue_->waiting.push_back(invocation);
    }
    queue([queue = queue_, invocation, work = std::move(work), done] {
        {
            std::lock_guard lock(queue->mutex);
            if (invocation->done) return;
            invocation->started = true;
        }
        try {
            work(done);
        } catch (...) {
            done(std::current_exception());
        }
    });
    std::unique_lock lock(queue_->mutex);
    queue_->changed.wait(lock, [&] { return invocation->done; });
    if (invocation->error) std::rethrow_exception(invocation->error);
}

void GtkMainLoop::post(std::function<void()> work) {
    queue([queue = queue_, work = std::move(work)] {
        {
            std::lock_guard lock(queue->mutex);
            if (queue->ended) return;
        }
        work();
    });
}

void GtkMainLoop::end() {
    std::lock_guard lock(queue_->mutex);
    queue_->ended = true;
    // Work that has started finishes and answers as usual; the rest never will.
    for (const auto& invocation : queue_->waiting) {
        invocation->error = std::make_exception_ptr(Error(LOOP_ENDED));
        invocation->done = true;
    }
    queue_->waiting.clear();
    queue_->changed.notify_all();
}

}  // namespace ky::platform
