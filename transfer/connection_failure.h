#pragma once
// How a run that could not keep its phone says so, the same whichever part gives up on it: the
// last worker that could not reconnect, or the run's watch; and how the watch ends a run whose
// phone kept answering but brought next to nothing.

#include <exception>
#include <string>

namespace ky::pull_engine {

// The text of an error; "Unknown error" for one that is no std::exception.
std::string text_of(const std::exception_ptr& error);

// "Couldn't keep a connection to your iPhone. ", the what-to-do text of the failure kind of
// `cause`, " Details: " and the text of `cause`.
std::string _connection_failure(const std::exception_ptr& cause);

// The end of a run whose phone kept answering, with no error, but brought next to nothing of its
// files: the connection was kept and the phone did respond, so the text says what happened
// instead, then what to do.
std::string _no_headway_failure();

}  // namespace ky::pull_engine
