#pragma once
// How long the phone usually keeps a request of one kind waiting for its answer, learnt from the
// waits of the requests it answered, whichever worker asked. Some phones answer every request only
// after seconds of their own (one busy with itself, one behind a slow bridge) yet keep delivering:
// a fixed few seconds of silence would show such a copy as waiting for its phone for most of its
// reads. So the run says it waits only once a silence is clearly longer than the phone's usual
// wait for one answer. Each request's own wait is what counts, not the gaps between the answers
// of all workers together: with three workers those are a third of one request's wait. The
// median of the newest waits is the usual one, so that one long hold among quick answers does not
// hide the next.
//
// Not thread-safe: PhoneRequests guards its own.

#include <cstddef>

#include "transfer/newest_values.h"

namespace ky::pull_engine {

class UsualSilence {
  public:
    // How many of the newest waits the usual one is judged from.
    static constexpr std::size_t KEPT = 7;
    // A silence this many times the usual wait is clearly longer.
    static constexpr double MARGIN = 1.5;
    // The run says it waits after at most this many seconds of silence for each answer a request
    // waits for, however slow the phone's answers: well before the device layer gives up on one
    // request (20 s).
    static constexpr double LONGEST = 15.0;

    // A request was answered after this many seconds.
    void ended(double seconds);
    // Seconds of silence after which the run says it waits for its phone: `shortest` while the
    // phone answers within it, else MARGIN times its usual wait, at most `longest`.
    double waiting_after(double shortest, double longest = LONGEST) const;

  private:
    NewestValues<double, KEPT> silences_;
};

}  // namespace ky::pull_engine
