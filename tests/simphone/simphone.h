#pragma once
// A simulated iPhone for tests and benchmarks, talked to by the real libimobiledevice: a usbmux
// server on a Unix socket (clients find it through USBMUXD_SOCKET_ADDRESS=UNIX:<path>), lockdown
// with its TLS session, AFC serving a local folder read-only, Network phones on their own
// loopback address, and scripted faults that can change while it runs. See README.md.
//
// Two forms:
//   SimPhone         runs in threads of the calling process (start() ... stop()/destructor);
//   SimPhoneProcess  runs the `simphone` program as a child process, driven over its control socket.
// Both are safe to use from any thread, except that stop() must not be called from a callback
// that runs on one of the phone's own threads.

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/simphone/faults.h"
#include "tests/simphone/identity.h"
#include "tests/simphone/scenario.h"

namespace ky::simphone {

class Server;

struct Options {
    Scenario scenario;
    std::filesystem::path socket_path;                  // the usbmux socket to create
    std::optional<std::filesystem::path> control_path;  // a control socket too, when given
    // Keys and certificates; null makes fresh ones (a fraction of a second). Tests that start
    // many phones can share one Identity::generate().
    std::shared_ptr<const Identity> identity;
};

class SimPhone {
public:
    // Binds every socket, then serves in its own threads. Throws ky::Error (e.g. an address in use).
    static std::unique_ptr<SimPhone> start(Options options);
    ~SimPhone();
    SimPhone(const SimPhone&) = delete;
    SimPhone& operator=(const SimPhone&) = delete;

    const std::filesystem::path& socket_path() const;
    // "UNIX:<socket path>": the value for USBMUXD_SOCKET_ADDRESS.
    std::string usbmuxd_socket_address() const;
    // The loopback address a Network phone listens on ("" when it has no Network connection).
    std::string network_address(const std::string& udid) const;

    // Changes faults while running; open connections see the change at their next request.
    // `patch`: top-level keys of the fault JSON; each given key replaces that fault, null clears it.
    void set_fault(const std::string& udid, const nlohmann::json& patch);
    void set_faults(const std::string& udid, Faults faults);
    Faults faults(const std::string& udid) const;

    // Unplugs (Detached to listeners, every connection of it closed, gone from the list) and
    // plugs back (a new DeviceID, Attached). `connection`: only USB or only Network; none: both.
    void unplug(const std::string& udid, std::optional<Transport> connection = std::nullopt);
    void plug(const std::string& udid, std::optional<Transport> connection = std::nullopt);

    // Connections of the phone open now for a service (mux counts nothing; lockdown and afc
    // count the pipes after Connect and the direct Network connections).
    int open_connections(const std::string& udid, Service service) const;
    // Waits (bounded) until the phone has no lockdown or AFC connection open, for a test that
    // checks nothing was left open after a client closed its handles. True when none is open.
    bool wait_until_no_connections(const std::string& udid, std::chrono::milliseconds limit) const;

    // Waits (bounded) until at least `count` requests of the phone are held by a stall fault, so
    // that a test knows a request is in flight before it unplugs, cancels or times out.
    bool wait_until_stalled(const std::string& udid, int count, std::chrono::milliseconds limit) const;

    // A control-socket command, answered in-process (README.md).
    nlohmann::json control(const nlohmann::json& command);

    // What the control command {"cmd":"stop"} does (by default it is refused). The handler runs
    // on a control connection's thread, so it must not call stop() itself.
    void on_stop_command(std::function<void()> handler);

    // Closes every socket and joins every thread. Harmless twice.
    void stop();

private:
    explicit SimPhone(std::unique_ptr<Server> server);
    std::unique_ptr<Server> server_;
};

// Sends commands to a control socket, one JSON line each way.
class ControlClient {
public:
    explicit ControlClient(const std::filesystem::path& control_path);
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;
    // The reply; throws ky::Error when the socket fails or the reply says {"ok": false}.
    nlohmann::json send(const nlohmann::json& command);

private:
    int fd_ = -1;
    std::string pending_;
};

// The `simphone` program as a child process that ends with this object (SIGTERM, then SIGKILL).
class SimPhoneProcess {
public:
    // Starts `program` with the scenario file and waits (up to 20 s) until it is ready.
    static std::unique_ptr<SimPhoneProcess> start(const std::filesystem::path& program,
                                                  const std::filesystem::path& scenario_file,
                                                  const std::filesystem::path& socket_path,
                                                  const std::filesystem::path& control_path);
    ~SimPhoneProcess();
    SimPhoneProcess(const SimPhoneProcess&) = delete;
    SimPhoneProcess& operator=(const SimPhoneProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& socket_path() const { return socket_path_; }
    std::string usbmuxd_socket_address() const { return "UNIX:" + socket_path_.string(); }
    // The ready report the program printed: {"phones":[{"udid","attachments":[...]}]}.
    const nlohmann::json& ready_report() const { return ready_; }
    // A control command (ControlClient::send on a fresh connection).
    nlohmann::json control(const nlohmann::json& command);
    // Ends the program and waits for it. Returns its exit status (as waitpid reports it).
    int stop();

private:
    SimPhoneProcess() = default;
    pid_t pid_ = -1;
    std::filesystem::path socket_path_;
    std::filesystem::path control_path_;
    nlohmann::json ready_;
    int status_ = 0;
};

}  // namespace ky::simphone
