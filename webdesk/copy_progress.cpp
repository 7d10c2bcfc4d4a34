/*
 * Turns a snapshot of a run's figures into the JSON object that the page receives.
 */
#include "webdesk/copy_progress.h"

namespace ky::webdesk {

// "eta" is present in every payload, null when there is no estimate, while "reconnecting" is left
// out unless it is true.
nlohmann::ordered_json progress_payload(const pull_engine::copy_figures& figures) {
    nlohmann::ordered_json payload{{"completed", figures.completed},
                                   {"total", figures.total},
                                   {"bytes", figures.bytes},
                                   {"totalBytes", figures.bytes_total},
                                   {"speed", figures.speed},
                                   {"elapsed", figures.elapsed},
                                   {"eta", figures.eta ? nlohmann::ordered_json(*figures.eta) : nullptr}};
    if (figures.reconnecting) payload["reconnecting"] = true;
    return payload;
}

}  // namespace ky::webdesk
