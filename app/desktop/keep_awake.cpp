#include "app/desktop/keep_awake.h"

#include <optional>

#include "platform/sleep_inhibitor.h"

namespace ky::desktop {
namespace {

// The calling thread's inhibitor lock. It is closed when the request is withdrawn, and at the
// latest when the thread ends, as a thread's execution state ends with it.
thread_local UniqueFd t_inhibitor;

}  // namespace

KeepAwake::KeepAwake() {
    if (t_inhibitor) return;  // this thread's request already stands
    try {
        t_inhibitor =
            platform::inhibit({.what = "sleep:idle", .who = "Kestrelyn", .why = "Copying photos and videos"});
    } catch (const std::exception&) {
        // No system bus, no logind, or refused: the transfer runs all the same.
    }
}

KeepAwake::~KeepAwake() {
    t_inhibitor.reset();
}

}  // namespace ky::desktop
