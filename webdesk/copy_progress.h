#pragma once
// The figures of one run's "progress" page events. The figures themselves, with the run's clock
// that leaves pauses out, are the engine's `RunFigures`, which the classic window shows too; this
// is their page form.

#include <nlohmann/json.hpp>

#include "transfer/run_figures.h"

namespace ky::webdesk {

using CopyProgress = pull_engine::RunFigures;

// {completed, total, bytes, totalBytes, speed, elapsed, eta}, and "reconnecting": true while the
// copy waits for its phone (its connection to come back, or its answers), when there is no speed
// and no time left to tell.
nlohmann::ordered_json progress_payload(const pull_engine::copy_figures& figures);

}  // namespace ky::webdesk
