/*
 * Runs the child side of a device connection. device_worker_main reads the pipe descriptor,
 * routine name and parent id, starts the parent watch, then hands the pipe to the registered
 * routine. The usual routine, _worker, receives a (method, arguments) pair, lets dispatch check
 * and run it, and sends an (ok, value) pair before it receives the next. A failed operation
 * becomes a reply with ok false and the loop goes on; a broken pipe or a misshapen request ends
 * it.
 */
#include "device/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/error.h"
#include "core/heap_tuning.h"
#include "core/thread.h"
#include "core/worker_handover.h"
#include "device/afc_file_info.h"
#include "device/cbor.h"
#include "device/native_device_error.h"
#include "device/worker_process.h"

namespace ky::device_link {
namespace {

// The nine operations a request may name. Nothing else of _Native is reachable.
const std::set<std::string, std::less<>> SERVED = {"devices", "connect", "value",  "start_afc", "listdir",
                                                   "stat",    "fopen",   "fread", "fclose"};

// Checked access to one request's arguments, with errors worded for the reply. It keeps references
// to the method name and the values, so it must not outlive the request.
class Arguments {
public:
    Arguments(const std::string& method, const PlistValue::Array& values) : method_(method), values_(values) {}

    void expect(std::size_t count) const {
        if (values_.size() != count) {
            throw std::invalid_argument(method_ + "() takes " + std::to_string(count) + " arguments (" +
                                        std::to_string(values_.size()) + " given)");
        }
    }
    const std::string& text(std::size_t i) const {
        if (const std::string* value = values_.at(i).as_string()) return *value;
        throw std::invalid_argument(method_ + "(): argument " + std::to_string(i + 1) + " must be text");
    }
    // Null stands for an argument left out; a value of another type than text is still refused.
    std::optional<std::string> optional_text(std::size_t i) const {
        if (values_.at(i).is_null()) return std::nullopt;
        return text(i);
    }
    std::uint64_t handle(std::size_t i) const {
        if (auto value = values_.at(i).as_uint()) return *value;
        throw std::invalid_argument(method_ + "(): argument " + std::to_string(i + 1) + " must be a file handle");
    }
    std::int64_t count(std::size_t i) const {
        if (auto value = values_.at(i).as_int()) return *value;
        // Whole numbers beyond the signed range are simply too large a read.
        if (values_.at(i).as_uint()) return std::numeric_limits<std::int64_t>::max();
        throw std::invalid_argument(method_ + "(): argument " + std::to_string(i + 1) + " must be a whole number");
    }

private:
    const std::string& method_;
    const PlistValue::Array& values_;
};

// Each branch checks the argument count before it reads an argument. The SERVED test comes first
// because the last branch tests no name: a name added to SERVED without a branch of its own would
// run as fclose.
PlistValue dispatch(_Native& native, const std::string& method, const PlistValue::Array& values) {
    if (!SERVED.contains(method)) throw std::invalid_argument("Unsupported operation");
    const Arguments args(method, values);
    if (method == "devices") {
        args.expect(0);
        return native.devices();
    }
    if (method == "connect") {
        args.expect(2);
        return native.connect(args.text(0), args.text(1));
    }
    if (method == "value") {
        args.expect(2);
        return native.value(args.optional_text(0), args.optional_text(1));
    }
    if (method == "start_afc") {
        args.expect(0);
        native.start_afc();
        return PlistValue();
    }
    if (method == "listdir") {
        args.expect(1);
        PlistValue::Array names;
        for (auto& name : native.listdir(args.text(0))) names.emplace_back(std::move(name));
        return PlistValue(std::move(names));
    }
    if (method == "stat") {
        args.expect(1);
        return to_value(native.stat(args.text(0)));
    }
    if (method == "fopen") {
        args.expect(2);
        return PlistValue(static_cast<unsigned long long>(native.fopen(args.text(0), args.text(1))));
    }
    if (method == "fread") {
        args.expect(2);
        return PlistValue(native.fread(args.handle(0), args.count(1)));
    }
    args.expect(1);  // fclose
    native.fclose(args.handle(0));
    return PlistValue();
}

// An answer is a two-item array: true with the result, or false with either an error text or the
// payload of a NativeDeviceError.
PlistValue reply(bool ok, PlistValue value) { return PlistValue(PlistValue::Array{PlistValue(ok), std::move(value)}); }

// The parent closed its end or went away.
bool is_pipe_end(const std::exception& error) {
    if (dynamic_cast<const device_faults::EndOfInput*>(&error)) return true;
    if (const auto* os = dynamic_cast<const OsError*>(&error)) {
        // With SIGPIPE ignored by device_worker_main, writing to a closed end comes back as one of
        // these errors instead of ending the process.
        return os->error_number() == EPIPE || os->error_number() == ECONNRESET;
    }
    return false;
}

// Sends one last failure text, ignoring a pipe that has ended.
void try_send_failure(MessagePipe& pipe, const std::string& text) {
    try {
        pipe.send(reply(false, PlistValue(text)));
    } catch (const std::exception&) {
    }
}

// A function-local static is built on first use, so a static initialiser in another source file
// can register a routine whatever the initialisation order.
std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Access needs registry_mutex held. The cast picks the one-argument overload of _worker.
std::map<std::string, WorkerRoutine>& registry() {
    static std::map<std::string, WorkerRoutine> routines = {{"native", static_cast<WorkerRoutine>(&_worker)}};
    return routines;
}

// Ends this worker when its parent ends, even while a native call blocks its one thread. (The
// parent-death signal would follow the thread that started us, not the parent process.)
void watch_parent(pid_t parent) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    // The order matters: the pidfd is opened first, then the parent is compared. If the parent had
    // already ended, its id might name another process, but getppid would no longer match. A match
    // shows that the pidfd holds the real parent.
    if (pidfd < 0 || ::getppid() != parent) _exit(0);
    start_thread("parent-watch", [pidfd] {
        pollfd entry{.fd = pidfd, .events = POLLIN, .revents = 0};
        // A pidfd turns readable when its process exits. Only an interrupted poll is repeated.
        while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
        }
        // _exit skips destructors and exit handlers, so it does not depend on a main thread that
        // may be blocked in a native call.
        _exit(0);
    });
}

const bool registered = [] {
    register_worker_routine(&device_worker_main);
    return true;
}();

}  // namespace

void _worker(MessagePipe pipe, const std::function<std::unique_ptr<_Native>()>& make_native) {
    std::unique_ptr<_Native> native;
    try {
        // Built inside the try, so a failure here is also sent to the parent as a failure reply.
        native = make_native();
        while (true) {
            // pair and method point into request, which therefore has to live until the answer is
            // made.
            PlistValue request = pipe.receive();
            const PlistValue::Array* pair = request.as_array();
            if (!pair || pair->size() != 2 || !(*pair)[0].as_string() || !(*pair)[1].as_array()) {
                throw std::runtime_error("A device request must be a (method, arguments) pair");
            }
            const std::string& method = *(*pair)[0].as_string();
            // Handled before dispatch and left unanswered: the parent gets no reply to "close".
            if (method == "close") break;
            PlistValue answer;
            try {
                answer = reply(true, dispatch(*native, method, *(*pair)[1].as_array()));
            } catch (const NativeDeviceError& error) {
                // Sends the payload rather than just the text, so the parent can rebuild the error
                // from its record.
                answer = reply(false, error.payload());
            } catch (const std::exception& error) {
                answer = reply(false, PlistValue(std::string(error.what())));
            }
            try {
                pipe.send(answer);
            } catch (const OsError&) {
                // The pipe itself failed, so another reply is pointless; the outer handler takes
                // over.
                throw;
            } catch (const std::exception& error) {
                // The result could not be sent (too large): the request fails, the worker goes on.
                pipe.send(reply(false, PlistValue(std::string(error.what()))));
            }
        }
    } catch (const std::exception& error) {
        if (!is_pipe_end(error)) try_send_failure(pipe, error.what());
    }
    // Reached after "close" and after a failure alike. native is still null when make_native
    // threw.
    if (native) native->close();
    pipe.close();
}

void _worker(MessagePipe pipe) {
    _worker(std::move(pipe), [] { return std::make_unique<_Native>(); });
}

// Registering a name again replaces its routine.
void register_worker(const std::string& name, WorkerRoutine routine) {
    std::lock_guard lock(registry_mutex());
    registry()[name] = routine;
}

// Returns 2 for unusable arguments or an unknown routine, and 0 once the routine returns.
int device_worker_main(const std::vector<std::string>& arguments) {
    (void)registered;
    // The kernel keeps the first 15 bytes: "Kestrelyn-devic".
    ::prctl(PR_SET_NAME, WorkerProcess::NAME);
    // libimobiledevice writes to dead TLS connections through OpenSSL's write(); that must fail
    // with an error, not end the worker.
    ::signal(SIGPIPE, SIG_IGN);
    if (!keep_freed_blocks_for_reuse()) {
        std::fprintf(stderr, "Kestrelyn: the allocator kept its own settings; file reads will be slower.\n");
    }
    int fd = -1;
    pid_t parent = 0;
    if (arguments.size() != 3 ||
        std::from_chars(arguments[0].data(), arguments[0].data() + arguments[0].size(), fd).ec != std::errc() ||
        std::from_chars(arguments[2].data(), arguments[2].data() + arguments[2].size(), parent).ec != std::errc()) {
        std::fprintf(stderr, "Kestrelyn: a device worker needs its pipe, its routine and its parent.\n");
        return 2;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    MessagePipe pipe{UniqueFd(fd)};
    // Started before the routine, so the worker also ends with its parent while the native object
    // is still being built.
    watch_parent(parent);
    WorkerRoutine routine = nullptr;
    {
        // Held for the lookup only; the routine runs without the lock.
        std::lock_guard lock(registry_mutex());
        if (auto hit = registry().find(arguments[1]); hit != registry().end()) routine = hit->second;
    }
    if (!routine) {
        // The pipe is already open, so the parent learns the reason as a failure reply.
        try_send_failure(pipe, "Unknown device worker routine " + arguments[1]);
        return 2;
    }
    routine(std::move(pipe));
    return 0;
}

}  // namespace ky::device_link
