#pragma once
// The guard around callbacks that the scan and the transfer engine are handed: reporting is best
// effort, so a failing callback never stops the work.

#include <exception>
#include <utility>

namespace ky {

// Calls a callback unless it is empty and drops its result; an ordinary error it throws is
// ignored. A request to end the process is not an ordinary error and passes.
template <class Callback, class... Args>
void _safe(const Callback& callback, Args&&... args) {
    if (!callback) return;
    try {
        callback(std::forward<Args>(args)...);
    } catch (const std::exception&) {
        // Deliberately ignored: reporting is best effort.
    }
}

}  // namespace ky
