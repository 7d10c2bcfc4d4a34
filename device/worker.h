#pragma once
// The child side of a device connection: the worker loop that serves requests with a _Native
// object, and the routines a worker process can run. The program's hand-over
// (ky::hand_over_worker) passes a process started as a worker to `device_worker_main`, which
// device_link registers when it is loaded.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/message_pipe.h"
#include "device/native.h"

namespace ky::device_link {

// Serves (method, arguments) requests on `pipe` with the _Native that `make_native` builds, one at
// a time, until the request "close", the end of the pipe, or a failure it cannot answer.
// Then closes the _Native (if it was made) and the pipe.
void _worker(MessagePipe pipe, const std::function<std::unique_ptr<_Native>()>& make_native);

// The default routine: `_worker` with the real libraries.
void _worker(MessagePipe pipe);

// A routine a worker process runs on its end of the pipe. "native" (the default) is `_worker`;
// tests register their own (in a static initialiser, so the re-started program has them too).
using WorkerRoutine = void (*)(MessagePipe pipe);
void register_worker(const std::string& name, WorkerRoutine routine);

// Entry of a worker process: arguments are the pipe descriptor, the routine's name and the
// parent's process id. Returns the exit status.
int device_worker_main(const std::vector<std::string>& arguments);

}  // namespace ky::device_link
