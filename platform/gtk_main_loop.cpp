#include "platform/gtk_main_loop.h"

#include <glib.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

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

struct Completion {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::exception_ptr error;
};

}  // namespace

GtkMainLoop::GtkMainLoop() : owner_(std::this_thread::get_id()) {}

void GtkMainLoop::invoke(std::function<void()> work) {
    if (on_ui_thread()) {
        work();
        return;
    }
    auto completion = std::make_shared<Completion>();
    queue([completion, work = std::move(work)] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(completion->mutex);
        completion->error = error;
        completion->done = true;
        completion->done_changed.notify_all();
    });
    std::unique_lock lock(completion->mutex);
    completion->done_changed.wait(lock, [&] { return completion->done; });
    if (completion->error) std::rethrow_exception(completion->error);
}

void GtkMainLoop::post(std::function<void()> work) {
    queue(std::move(work));
}

}  // namespace ky::platform
