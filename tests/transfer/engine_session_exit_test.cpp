// A device session left while its opening thread still waits for the phone: the program may exit
// before that thread is done, and what the thread reaches on its way on (starting a device worker
// for the phone's connection, closing that connection as one opened too late) must still be whole
// while the exit destroys the program's static objects. The case plays it in a process of its own,
// in the worst order: the phone answers the held opening only after the exit has run the destructors
// of every static object built since the process began.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/worker_handover.h"
#include "device/adapters.h"
#include "device/worker.h"
#include "tests/device/fake_native_library.h"
#include "tests/support/child_role.h"
#include "tests/support/threads.h"
#include "transfer/engine_session.h"

namespace ky::pull_engine {
namespace {

namespace fs = std::filesystem;
using device_link::MessagePipe;
using ky::testing::HANG_GUARD;

constexpr const char* ROLE = "session-opening-at-exit";
constexpr const char* WORKER = "serves-with-its-library-named";
constexpr const char* PHONE = "SER-USB";

// The library argument this worker process was started with, as its command line holds it.
std::string library_argument() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string_view prefix = WORKER_LIBRARY_PREFIX;
    for (std::size_t start = 0; start < line.size();) {
        const std::size_t end = std::min(line.find('\0', start), line.size());
        const std::string_view word(line.data() + start, end - start);
        if (word.starts_with(prefix)) return std::string(word.substr(prefix.size()));
        start = end + 1;
    }
    return "(none)";
}

// What is wrong with the worker's library argument, or nothing. A program that opens the device
// layer only through an interface module loads the library by that name to find the worker's
// routine, so it must name the device library itself.
std::string library_argument_problem() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&device_link::register_worker), &info) == 0 || !info.dli_fname)
        return "the device library of this worker cannot be found";
    const fs::path device_library = fs::canonical(info.dli_fname);
    const std::string given = library_argument();
    std::error_code unknown;
    if (fs::canonical(given, unknown) == device_library) return "";
    return "started with the device library \"" + given + "\", not \"" + device_library.string() + "\"";
}

// A worker that serves an in-memory phone as long as it was started with its library named whole,
// and otherwise fails as a worker whose library cannot be loaded: its first reply says why, and it ends.
void serves_with_its_library_named(MessagePipe pipe) {
    device_link::_worker(std::move(pipe), []() -> std::unique_ptr<device_link::_Native> {
        if (const std::string problem = library_argument_problem(); !problem.empty()) throw Error(problem);
        static device_link::testing::FakeNativeLibrary phone;
        return std::make_unique<device_link::_Native>(phone.table());
    });
}

// What the role shares with its exit handler: made once and never freed, since the handler runs
// after the exit has destroyed the static objects.
struct HeldOpening {
    Event stop;           // the copy is stopped while the phone holds the opening
    Event phone_answers;  // opened by the exit handler
    Event answered;       // the held opening has its outcome
    std::mutex mutex;
    std::string outcome;
    std::weak_ptr<LockdownConnection> connection;  // the connection it opened, until it is released
};
HeldOpening* held = nullptr;

void record(std::string outcome, const std::shared_ptr<LockdownConnection>& connection) {
    {
        std::lock_guard lock(held->mutex);
        held->outcome = std::move(outcome);
        held->connection = connection;
    }
    held->answered.set();
}

DeviceFacade facade_of(const std::shared_ptr<device_link::NativeBackend>& backend) {
    return {
        .create_using_usbmux =
            [backend](const phone_bridge::ConnectOptions& o) { return backend->create_using_usbmux(o); },
        .AfcService =
            [backend](const std::shared_ptr<LockdownConnection>& l) { return backend->AfcService(l); },
        .mux_select_device = {},
        .mux_list_devices = {},
    };
}

// The phone holds the opening until the program exits: meanwhile the copy is stopped and leaves
// the session, and the opening thread stays behind.
DeviceFacade held_facade_of(const std::shared_ptr<device_link::NativeBackend>& backend) {
    DeviceFacade facade = facade_of(backend);
    facade.create_using_usbmux = [backend](const phone_bridge::ConnectOptions& options) {
        held->stop.set();
        held->phone_answers.wait();
        try {
            std::shared_ptr<LockdownConnection> connection = backend->create_using_usbmux(options);
            record("opened", connection);
            return connection;
        } catch (const std::exception& error) {
            record(error.what(), nullptr);
            throw;
        }
    };
    return facade;
}

// Runs at the end of the exit, after the destructors of every static object built since the role
// began: the phone answers now, and the left-behind thread goes on through the device layer.
void answer_the_held_opening() {
    held->phone_answers.set();
    const bool answered = held->answered.wait(std::chrono::duration<double>(HANG_GUARD).count());
    // The thread closes the connection it opened too late and lets it go; its worker then ends.
    const bool released =
        answered && ky::testing::eventually([] { return held->connection.expired(); }, HANG_GUARD);
    std::lock_guard lock(held->mutex);
    std::printf("left-behind opening: %s%s\n", answered ? held->outcome.c_str() : "never answered",
                answered && !released ? ", its connection never released" : "");
    std::fflush(stdout);
}

int open_a_session_left_behind_at_exit() {
    held = new HeldOpening;
    // Registered before this process starts its first device worker, so it runs after the
    // destructors of what that start builds, as a thread still at work during the exit meets them.
    if (std::atexit(&answer_the_held_opening) != 0) return 3;
    // The limits only guard against a hang: a worker of this program may take seconds to start on a
    // busy machine, and nothing here is about time.
    const double guard = std::chrono::duration<double>(HANG_GUARD).count();
    const auto backend = std::make_shared<device_link::NativeBackend>(
        device_link::Limits{.request = guard, .opening = guard, .listing_fresh = guard, .listing = guard}, WORKER);

    // A copy's session that opens and ends, as every earlier session of the run did.
    std::string first = "opened";
    try {
        _afc_session({.device_id = PHONE, .connection_timeout = guard, .facade = facade_of(backend)},
                     [](AfcConnection&) {});
    } catch (const std::exception& error) {
        first = error.what();
    }
    std::printf("first session: %s\n", first.c_str());

    std::string second = "(no error)";
    try {
        _afc_session({.device_id = PHONE, .cancel_event = &held->stop, .facade = held_facade_of(backend)},
                     [](AfcConnection&) {});
    } catch (const std::exception& error) {
        second = error.what();
    }
    std::printf("held session: %s\n", second.c_str());
    std::fflush(stdout);
    return 0;  // main returns, and the exit begins while the opening is still held
}

const bool registered = [] {
    device_link::register_worker(WORKER, &serves_with_its_library_named);
    return ky::testing::register_child_role(ROLE, &open_a_session_left_behind_at_exit);
}();

TEST(SessionOpeningAtExit, AThreadStillOpeningWhileTheProgramExitsStartsItsDeviceWorkerWhole) {
    ASSERT_TRUE(registered);
    ky::testing::ChildProcess program(ky::testing::child_role_launch(ROLE));
    const auto result = program.wait_for(HANG_GUARD);
    ASSERT_TRUE(result) << "the program never ended";
    EXPECT_EQ(result->out,
              "first session: opened\n"
              "held session: Transfer stopped.\n"
              "left-behind opening: opened\n")
        << result->err;
    EXPECT_EQ(result->status, 0) << result->err;
}

}  // namespace
}  // namespace ky::pull_engine
