// The worker thread of a scan or transfer as the window starts and remembers it.

#include <memory>
#include <utility>

#include "classic/app_window.h"

namespace ky::classic {

void AppWindow::start_job(const std::string& name, std::function<void()> body) {
    auto job = std::make_shared<JobThread>();
    job->name = name;
    services_.start_thread(name, [job, body = std::move(body)] {
        // Set however the body ends, so the window never waits on a thread that is gone.
        struct LastAct {
            JobThread& job;
            ~LastAct() { job.finished.set(); }
        } last_act{*job};
        body();
    });
    _job_thread = std::move(job);
}

}  // namespace ky::classic
