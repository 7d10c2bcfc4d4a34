// Device worker processes and their sessions: the protocol, the time limits, shutting down,
// closing and reaping, the adapters and the listing worker, with worker routines that use an
// in-memory library (so no phone and no libimobiledevice are needed).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "core/error.h"
#include "core/thread.h"
#include "device/adapters.h"
#include "device/native_device_error.h"
#include "device/worker.h"
#include "tests/device/fake_native_library.h"

namespace ky::device_link {
namespace {

using testing::FakeNativeLibrary;
using Clock = std::chrono::steady_clock;

// Worker routines of this test program (registered before main, so workers have them too).
FakeNativeLibrary& phone_library() {
    // Static, so the library outlives any _Native built on its table. The lines below run on each
    // call and set the same entries again, which leaves one known phone with two connections and
    // one photo.
    static FakeNativeLibrary lib;
    lib.devices = {{"SER-USB", 1}, {"SER-NET", 2}};
    lib.lists["/DCIM"] = {".", "..", "100APPLE"};
    lib.lists["/DCIM/100APPLE/IMG_0001.JPG"] = {"st_size", "10", "st_ifmt", "S_IFREG", "st_mtime",
                                                "1700000000123456789"};
    return lib;
}

// The changes are a template argument, so each variant is a plain function that register_worker
// can hold. The library is set up inside the factory given to _worker, which means it is
// configured in the process that runs the worker.
template <void (*Configure)(FakeNativeLibrary&)>
void fake_worker(MessagePipe pipe) {
    _worker(std::move(pipe), [] {
        FakeNativeLibrary& lib = phone_library();
        Configure(lib);
        return std::make_unique<_Native>(lib.table());
    });
}

// Each of these changes at most one thing on the common phone, so a worker's behaviour differs
// from "fake-native" in that respect alone.
void as_is(FakeNativeLibrary&) {}
void stalls_reads(FakeNativeLibrary& lib) { lib.block_reads = true; }
void slow_listing(FakeNativeLibrary& lib) { lib.listing_delay_seconds = 0.5; }
void service_stopped(FakeNativeLibrary& lib) { lib.list_status = -3; }

// The lambda runs while the program's globals are being initialised, which puts the routines in
// place before main looks for one. The value itself only lets a test assert that this happened.
const bool registered = [] {
    register_worker("fake-native", &fake_worker<as_is>);
    register_worker("stalls-reads", &fake_worker<stalls_reads>);
    register_worker("slow-listing", &fake_worker<slow_listing>);
    register_worker("service-stopped", &fake_worker<service_stopped>);
    // Here the factory throws, so the worker never has a library. It calls _worker directly
    // because there is nothing to configure.
    register_worker("broken-library", [](MessagePipe pipe) {
        _worker(std::move(pipe), []() -> std::unique_ptr<_Native> {
            throw Error("Could not load libimobiledevice-1.0.so.6: cannot open shared object file");
        });
    });
    return true;
}();

struct Failure {
    std::string text;
    std::string kind;
};

// Catches NativeDeviceError and nothing else. Whatever goes wrong in a session has to reach the
// caller as that type; any other exception escapes and fails the test.
template <typename F>
Failure failure_of(F&& f) {
    try {
        f();
    } catch (const NativeDeviceError& e) {
        return {e.what(), std::string(e.kind())};
    }
    return {"no failure", ""};
}

// Signal 0 is not delivered, it only asks whether the process can be signalled. A zombie still
// counts as existing, so false means the process has been reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Our child processes now (running or zombie), read from /proc.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        // atoi gives 0 for entries that are not process numbers, such as "self", and those are
        // skipped.
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The second field is the process name in parentheses, and it may itself hold spaces or
        // parentheses, so parsing starts after the last one. From "1234 (Kestrelyn-devic) S 77" it
        // reads state S and parent 77.
        const auto close_paren = line.rfind(')');
        // A process may end between the directory entry and the read. The line is then empty and
        // has no parenthesis, so the entry is passed over.
        if (close_paren == std::string::npos) continue;
        char state;
        pid_t parent = 0;
        if (std::sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid()) {
            found.push_back(pid);
        }
    }
    ::closedir(proc);
    return found;
}

// Reaped by the session: not ours to wait for any more, and not running.
void expect_gone(pid_t pid) {
    // A reaped child fails both checks: it can't be signalled, and waitpid answers -1 because it
    // is no longer our child. WNOHANG keeps a worker that is still running from hanging the test;
    // waitpid would then return 0.
    EXPECT_FALSE(process_exists(pid)) << pid;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "not reaped: " << pid;
}

// Long enough for a healthy worker to answer, short enough that a stuck one fails the test soon.
Limits short_limits() { return {.request = 5.0, .listing_fresh = 5.0, .listing = 5.0}; }

// Takes one worker through a whole visit: connecting, reading values, listing, reading a photo,
// refused requests and closing. The lockdown and file adapters share a single session, which is
// why closing one affects the other.
TEST(WorkerSession, ServesTheAdaptersThroughAWorkerProcess) {
    ASSERT_TRUE(registered);
    NativeBackend backend(short_limits(), "fake-native");
    const auto devices = backend.list_devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], (ListedDevice{.serial = "SER-USB", .connection_type = "USB"}));
    EXPECT_EQ(backend.select_device({.connection_type = "Network"})->serial, "SER-NET");
    // The connection type is matched exactly, so "network" finds no device although "Network" did.
    EXPECT_FALSE(backend.select_device({.connection_type = "network"}));

    // The serial is empty, so the identifier takes its place as the phone to open.
    auto lockdown = backend.create_using_usbmux({.serial = "", .identifier = "SER-USB", .pair_timeout = 3});
    EXPECT_EQ(lockdown->udid(), "SER-USB");
    EXPECT_EQ(lockdown->identifier(), "SER-USB");
    EXPECT_EQ(*lockdown->all_values().get("DeviceName")->as_string(), "Fake");
    EXPECT_EQ(*lockdown->get_value(std::nullopt, "DeviceName").get("DeviceName")->as_string(), "Fake");
    // The pid is taken while the session is alive, so the end of the test can check that this very
    // process is gone.
    const pid_t pid = std::dynamic_pointer_cast<NativeLockdown>(lockdown)->session->pid();

    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "Kestrelyn-devic");  // the kernel keeps 15 bytes

    auto afc = backend.AfcService(lockdown);
    afc->_kestrelyn_device_id = "SER-USB";
    EXPECT_EQ(afc->listdir("/DCIM"), (std::vector<std::string>{".", "..", "100APPLE"}));
    const auto info = afc->stat("/DCIM/100APPLE/IMG_0001.JPG");
    EXPECT_EQ(info.size(), 10);
    EXPECT_EQ(info.mtime_ns(), 1700000000123456789);
    EXPECT_EQ(info.ifmt(), "S_IFREG");
    const auto handle = afc->fopen("/DCIM/100APPLE/IMG_0001.JPG");
    std::string content;
    // An empty chunk marks the end of the file. The 10 bytes arrive as 4, 4 and 2, and the fourth
    // read gives nothing and stops the loop.
    for (Bytes chunk; !(chunk = afc->fread(handle, 4)).empty();) content.append(chunk.begin(), chunk.end());
    EXPECT_EQ(content, "0123456789");
    afc->fclose(handle);

    // Refused requests leave the same worker serving.
    EXPECT_EQ(failure_of([&] { afc->fopen("/x", "w"); }).text, "Kestrelyn only reads the phone");
    EXPECT_EQ(failure_of([&] { afc->fread(handle, 0); }).kind, "other");
    // Goes past the adapters to the session, since this operation name has to reach the worker
    // unfiltered to be refused there.
    const auto unsupported = failure_of([&] {
        std::dynamic_pointer_cast<NativeLockdown>(lockdown)->session->call("_strings", {"/DCIM"});
    });
    EXPECT_EQ(unsupported.text, "Unsupported operation");
    EXPECT_EQ(unsupported.kind, "other");
    EXPECT_EQ(afc->listdir("/DCIM").size(), 3u);

    // Closing the file adapter closes the session under it, so the lockdown adapter fails as lost
    // from here on. Closing the lockdown adapter afterwards must still work.
    afc->close();
    const auto after = failure_of([&] { lockdown->get_value(); });
    EXPECT_EQ(after.text, "The connection to your iPhone closed.");
    EXPECT_EQ(after.kind, "lost");
    lockdown->close();
    expect_gone(pid);
}

// Sockets a process holds open, as "fd -> socket:[inode]".
std::map<int, std::string> sockets_of(pid_t pid) {
    std::map<int, std::string> found;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    // If the folder can't be opened, the loop ends at once and the result is empty.
    while (dirent* entry = fds ? ::readdir(fds) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        char target[256] = {};
        const ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        // readlink writes no terminating zero and returns the length, so that length bounds the
        // comparison. The zero-filled buffer, with one byte kept back, makes the text usable as a
        // string below.
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:")) {
            found[std::atoi(entry->d_name)] = target;
        }
    }
    if (fds) ::closedir(fds);
    return found;
}

// Every descriptor is close-on-exec: a worker holds its own end of its pipe and nothing of another
// session's, so each worker sees the end of its own pipe when its session goes.
TEST(WorkerSession, WorkerHoldsOnlyItsOwnPipe) {
    // Both sessions are open at once, and the second starts while the first one's pipe exists,
    // which is when a descriptor could be passed on. A completed call on each proves that its
    // worker is up before its descriptors are read.
    _Session first("fake-native");
    _Session second("fake-native");
    first.call("devices");
    second.call("devices");
    const auto held = sockets_of(second.pid());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.begin()->first, 3);
    EXPECT_EQ(sockets_of(first.pid()).size(), 1u);
}

// A descriptor the program holds without close-on-exec (a library may open its files that way)
// never reaches a device worker: the worker starts with its standard streams and its pipe only.
TEST(ReviewDeviceWorker, InheritsNoDescriptorBeyondItsPipe) {
    // mkstemp replaces the X's in place, so path then holds the real name used for the comparison.
    char path[] = "/tmp/ky-inherited-XXXXXX";
    const int made = ::mkstemp(path);
    ASSERT_GE(made, 0);
    ::unlink(path);
    // Well above the worker's pipe (3); F_DUPFD leaves the copy without close-on-exec.
    const int held = ::fcntl(made, F_DUPFD, 100);
    ::close(made);
    ASSERT_GE(held, 100);
    // The file has been unlinked but is still open, and /proc shows the target of such a
    // descriptor with " (deleted)" added.
    const std::string target = std::string(path) + " (deleted)";
    _Session session("fake-native");
    // The reply shows the worker has started and is serving, so what it holds now is what it was
    // given.
    session.call("devices");
    std::vector<std::string> inherited;
    const std::string folder = "/proc/" + std::to_string(session.pid()) + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    ASSERT_TRUE(fds);
    while (dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        char link[512] = {};
        const ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), link, sizeof link - 1);
        if (n > 0 && target == link) inherited.push_back(entry->d_name);
    }
    ::closedir(fds);
    ::close(held);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(inherited.empty()) << "the worker holds the file as descriptor " << inherited.front();
}

TEST(WorkerSession, FailedConnectLeavesNoWorker) {
    NativeBackend backend(short_limits(), "fake-native");
    // The lists are compared pid by pid. An exited worker that nobody had reaped would still be in
    // /proc and would show up as a difference.
    const auto before = children();
    const auto refused = failure_of([&] { backend.create_using_usbmux({.serial = "S", .connection_type = "usb"}); });
    EXPECT_EQ(refused.text, "Invalid transport");
    EXPECT_EQ(refused.kind, "other");
    EXPECT_EQ(children(), before);
}

// A time limit ends the session, not just the request. The worker is gone before close is called,
// later calls fail as lost, and closing twice afterwards does no harm.
TEST(WorkerSession, StalledReplyTimesOutAndTheWorkerIsGone) {
    _Session session("stalls-reads");
    session.call("connect", {"S", "USB"});
    session.call("start_afc");
    const auto handle = session.call("fopen", {"/f", "r"});
    const auto started = Clock::now();
    // The last argument limits this call only; the calls before it ran without one.
    const auto stalled = failure_of([&] { session.call("fread", {handle, 4}, 0.2); });
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));  // the 0.2 s limit, not the usual 20 s
    EXPECT_EQ(stalled.text, "Your iPhone stopped responding. The request timed out.");
    EXPECT_EQ(stalled.kind, "timeout");
    expect_gone(session.pid());
    EXPECT_EQ(failure_of([&] { session.call("listdir", {"/DCIM"}); }).kind, "lost");
    session.close();
    session.close();
}

// Interrupts a waiting read from another thread, once by shutdown and once by close. Both must end
// the call as lost, not as a timeout.
TEST(WorkerSession, ShutdownAndCloseDuringACallFailItAsLost) {
    for (const bool use_close : {false, true}) {
        _Session session("stalls-reads");
        session.call("connect", {"S", "USB"});
        session.call("start_afc");
        const auto handle = session.call("fopen", {"/f", "r"});
        // The reader thread writes these two and the test reads them only after join, so they need
        // no lock.
        Failure in_flight;
        Clock::time_point failed_at;
        std::jthread reader = start_joinable_thread("reader", [&] {
            in_flight = failure_of([&] { session.call("fread", {handle, 4}); });
            failed_at = Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the request go out
        const auto interrupted = Clock::now();
        if (use_close) session.close();
        else session.settimeout(20.0), session.shutdown(2);
        reader.join();
        EXPECT_EQ(in_flight.kind, "lost") << use_close;
        // The request's own limit is 20 s; failing well inside it shows the interruption ended the call.
        EXPECT_LT(failed_at - interrupted, std::chrono::seconds(5)) << use_close;
        EXPECT_EQ(failure_of([&] { session.call("listdir", {"/"}); }).text, "The connection to your iPhone closed.");
        // Needed for the shutdown case, where the session has been cut off but not yet closed. In
        // the other case it is a second close.
        session.close();
        expect_gone(session.pid());
    }
}

// The load error travels as an ordinary reply to the first request, so the session stays open
// after it. The worker has ended by then, and the second request finds that out, fails as lost and
// closes the session.
TEST(WorkerSession, LibraryThatCannotLoadFailsFirstAsOtherThenLost) {
    _Session session("broken-library");
    const auto first = failure_of([&] { session.call("devices"); });
    EXPECT_EQ(first.kind, "other");
    EXPECT_EQ(first.text, "Could not load libimobiledevice-1.0.so.6: cannot open shared object file");
    EXPECT_FALSE(session.closed());
    EXPECT_EQ(failure_of([&] { session.call("devices"); }).kind, "lost");
    EXPECT_TRUE(session.closed());
    session.close();
    expect_gone(session.pid());
}

TEST(ListingWorker, IsReusedReplacedAfterAKillAndKeptAfterAnErrorReply) {
    NativeBackend backend(short_limits(), "fake-native");
    backend.list_devices();
    const pid_t first = *backend.lister_pid();
    // A second listing on a healthy worker must not start another process, so the pid stays the
    // same.
    backend.list_devices();
    EXPECT_EQ(*backend.lister_pid(), first);

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // Wait until it has wholly exited (without reaping it: that is the session's job).
    siginfo_t exited{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first), &exited, WEXITED | WNOWAIT), 0);
    // The dead worker is noticed and replaced within this one call, so the caller sees a normal
    // listing and no failure.
    EXPECT_EQ(backend.list_devices().size(), 2u);
    const pid_t second = *backend.lister_pid();
    EXPECT_NE(second, first);
    expect_gone(first);

    // An error reply is still an answer, so the worker that gave it is alive and is kept for the
    // next listing, unlike the killed one above.
    NativeBackend stopped(short_limits(), "service-stopped");
    EXPECT_EQ(failure_of([&] { stopped.list_devices(); }).kind, "service_stopped");
    const pid_t kept = *stopped.lister_pid();
    EXPECT_EQ(failure_of([&] { stopped.list_devices(); }).kind, "service_stopped");
    EXPECT_EQ(*stopped.lister_pid(), kept);

    backend.close_lister();
    expect_gone(second);
    stopped.close_lister();
}

TEST(ListingWorker, FreshWorkerGetsTheLongerLimit) {
    // Each listing takes 0.5 s: within the limit of a fresh worker, beyond that of a live one.
    NativeBackend backend({.request = 5.0, .listing_fresh = 3.0, .listing = 0.25}, "slow-listing");
    EXPECT_EQ(backend.list_devices().size(), 2u);
    const pid_t first = *backend.lister_pid();
    // This worker has answered before, so the 0.25 s limit applies and the 0.5 s listing runs over
    // it. The first listing had 3 s. Timing out also removes the worker, which is why the next
    // call starts a new one.
    EXPECT_EQ(failure_of([&] { backend.list_devices(); }).kind, "timeout");
    expect_gone(first);
    EXPECT_EQ(backend.list_devices().size(), 2u);  // a new worker, allowed the longer limit again
    EXPECT_NE(*backend.lister_pid(), first);
    backend.close_lister();
}

TEST(ListingWorker, ConcurrentListingsOnAStaleStateStartOneWorker) {
    NativeBackend backend(short_limits(), "fake-native");
    // Counted beforehand because only the increase matters here, whatever children the process
    // already has.
    const auto before = children().size();
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(start_joinable_thread("lister", [&] { EXPECT_EQ(backend.list_devices().size(), 2u); }));
    }
    // Destroying the threads joins them, so all four listings have finished before the workers are
    // counted.
    threads.clear();
    // Zombies are counted too, so a second worker that was started and left unreaped would also
    // make this fail.
    EXPECT_EQ(children().size(), before + 1);
    backend.close_lister();
}

// The worker loop itself, in this process, over a pipe pair.
TEST(WorkerLoop, AnswersEveryRequestAndEndsOnCloseOrABadMessage) {
    // A copy, so what the loop frees is recorded here and not in the shared library.
    FakeNativeLibrary lib = phone_library();
    {
        auto [parent, child] = MessagePipe::create();
        // The worker's end moves into the thread and on into _worker, and mutable is what allows
        // that second move. The test keeps no copy, so when the loop returns that end closes and
        // the parent sees the end of input instead of waiting.
        std::jthread worker([&, c = std::move(child)]() mutable {
            _worker(std::move(c), [&] { return std::make_unique<_Native>(lib.table()); });
        });
        // A request is a pair of operation name and argument list, and a reply is a pair of
        // success flag and result or error text. An unknown name is answered with false and the
        // loop carries on.
        parent.send(PlistValue::Array{"nonsense", PlistValue::Array{}});
        EXPECT_EQ(parent.receive(), PlistValue(PlistValue::Array{false, "Unsupported operation"}));
        parent.send(PlistValue::Array{"devices", PlistValue::Array{1}});
        EXPECT_EQ(*parent.receive().as_array()->front().as_bool(), false);  // wrong arguments: answered
        parent.send(PlistValue::Array{"connect", PlistValue::Array{"S", "USB"}});
        EXPECT_EQ(*parent.receive().as_array()->front().as_bool(), true);
        parent.send(PlistValue::Array{"close", PlistValue::Array{}});
        // The worker thread writes lib.freed, so it has to finish before the list is read below.
        // No file service was started, so only lockdown and device appear in it.
        worker.join();
        EXPECT_THROW(parent.receive(), device_faults::EndOfInput);  // no reply to "close"
        EXPECT_EQ(lib.freed, (std::vector<std::string>{"lockdown", "device"}));
    }
    {
        auto [parent, child] = MessagePipe::create();
        std::jthread worker([&, c = std::move(child)]() mutable {
            _worker(std::move(c), [&] { return std::make_unique<_Native>(lib.table()); });
        });
        // A message that is not a pair is still answered with false, but unlike an unknown
        // operation it ends the loop: join returns without any "close" being sent.
        parent.send(PlistValue("not a pair"));
        const PlistValue reply = parent.receive();
        EXPECT_EQ(*reply.as_array()->front().as_bool(), false);
        worker.join();
        EXPECT_THROW(parent.receive(), device_faults::EndOfInput);
    }
}

}  // namespace
}  // namespace ky::device_link
