// simphone: a simulated iPhone for libimobiledevice clients. See --help and README.md.

#include <getopt.h>
#include <signal.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include "core/error.h"
#include "core/log.h"
#include "tests/simphone/simphone.h"

namespace {

// Printed on stdout with exit status 0 for --help, and on stderr with status 2 for a wrong command
// line. The raw string ends at the first closing parenthesis followed by a quote, so the text
// itself must not contain that pair. Defaults named here, such as the ".control" suffix, are set
// in main() and must be changed in both places.
constexpr const char* USAGE = R"(usage: simphone --scenario FILE --socket PATH [--control PATH] [--exit-with-parent]
       simphone --control PATH --send JSON

Serves the phones of a scenario to libimobiledevice clients: usbmux on the Unix socket PATH
(clients use USBMUXD_SOCKET_ADDRESS=UNIX:PATH), lockdown with TLS, and AFC serving each phone's
media folder read-only. Network phones listen on their own loopback address (lockdown 62078,
AFC 49152). Prints "simphone ready <status JSON>" once serving; runs until SIGINT, SIGTERM or
the control command {"cmd":"stop"}.

options:
  --scenario FILE      the scenario JSON (below)
  --socket PATH        the usbmux socket to create
  --control PATH       a control socket (default: the usbmux socket path + ".control")
  --exit-with-parent   end when the parent process ends
  --send JSON          send one command to the control socket at --control and print the reply
  --help               this text

scenario:
  {"phones": [{
     "udid": "00008030-001A2B3C4D5E6F70",     what idevice_id lists
     "connections": ["USB", "Network"],       default ["USB"]
     "network_address": "127.0.0.2",          default: a free 127.x.y.z
     "media": "media/one-usb",                folder served as the phone's "/", relative to the file
     "values": {"DeviceName": "Anna's iPhone", "ProductVersion": "17.5.1", ...},
                                              lockdown's default domain over the defaults; null removes
     "domains": {"com.apple.disk_usage": {...}},
     "faults": {...}                          as in the control command set_fault
  }]}

faults (JSON keys; each replaces that fault, null clears it):
  "locked": true                 StartSession and Pair answer PasswordProtected (-17)
  "trust": "pending"|"denied"    PairingDialogResponsePending (-19) / UserDeniedPairing (-18)
  "no_pair_record": true         usbmux has no pair record until a pairing saves one
  "refuse_service": "ServiceProhibited"   StartService answers this Error
  "drop": {"service": "afc", "after_requests": N | "after_bytes": N | "in_read_data": true, "times": N}
  "stall": {"service": "afc", "after_requests": N}
  "delay_ms": N | {"mux": N, "lockdown": N, "afc": N}
  "byte_rate": N                 AFC replies leave at N bytes a second, all AFC connections sharing them
  "held_reads": {"after_reads": N, "ms": N, "every": N, "every_ms": N, "most_bytes": N, "for_ms": N}
                                 AFC reads with data, after the first N, each wait ms (every Nth every_ms)
                                 and bring at most most_bytes; for_ms after its first held read it clears
  "change_file": [{"path": "/DCIM/...", "after_stats": 1, "grow_bytes": N, "mtime_shift_ns": N}]
  "corrupt": [{"path": "/DCIM/...", "offset": N, "times": N}]

control commands (one JSON object per line on the control socket):
  {"cmd": "set_fault", "udid": U, "fault": {...}}     udid left out: every phone
  {"cmd": "unplug", "udid": U, "connection": "USB"}   connection left out: both
  {"cmd": "plug", "udid": U}
  {"cmd": "status"}                                    attachments, faults, open connections
  {"cmd": "stop"}
)";

// Raised by the stop command's callback on another thread and polled by the loop in main(), hence
// atomic.
std::atomic<bool> g_stop_requested{false};

// Runs the client side of --send. The reply goes to stdout as one line of JSON and errors go to
// stderr, so a script can parse stdout directly. The exit status is 1 only when an exception was
// thrown, be it from the client or from text that is not JSON; what the reply says is not
// examined.
int send_command(const std::string& control, const std::string& text) {
    try {
        ky::simphone::ControlClient client(control);
        std::cout << client.send(nlohmann::json::parse(text)).dump() << std::endl;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "simphone: " << error.what() << std::endl;
        return 1;
    }
}

}  // namespace

// Exit status 2 means a wrong command line, 1 a failure while sending or serving, and 0 a reply
// received, an orderly stop or --help.
int main(int argc, char** argv) {
    std::string scenario_file, socket_path, control_path, send_text;
    bool exit_with_parent = false;
    // The letters are only the values getopt_long returns for the long names. The short option
    // string passed below is empty, so "-s" is rejected. The all-zero entry marks the end of the
    // table.
    const option options[] = {{"scenario", required_argument, nullptr, 's'}, {"socket", required_argument, nullptr, 'S'},
                              {"control", required_argument, nullptr, 'c'}, {"send", required_argument, nullptr, 'x'},
                              {"exit-with-parent", no_argument, nullptr, 'p'}, {"help", no_argument, nullptr, 'h'},
                              {nullptr, 0, nullptr, 0}};
    // An unknown option or a missing argument comes back as '?' and lands in the default case.
    for (int option; (option = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        switch (option) {
            case 's': scenario_file = optarg; break;
            case 'S': socket_path = optarg; break;
            case 'c': control_path = optarg; break;
            case 'x': send_text = optarg; break;
            case 'p': exit_with_parent = true; break;
            case 'h': std::cout << USAGE; return 0;
            default: std::cerr << USAGE; return 2;
        }
    }
    // Sending is decided before the serving options are checked, so --scenario and --socket are
    // ignored next to --send. An empty --send text counts as not given.
    if (!send_text.empty()) {
        if (control_path.empty()) {
            std::cerr << "simphone: --send needs --control\n";
            return 2;
        }
        return send_command(control_path, send_text);
    }
    // getopt_long moves plain operands to the end, so optind stays below argc when a stray word
    // was given, and the command line is refused.
    if (scenario_file.empty() || socket_path.empty() || optind != argc) {
        std::cerr << USAGE;
        return 2;
    }
    // With --socket /tmp/mux the control socket becomes /tmp/mux.control.
    if (control_path.empty()) control_path = socket_path + ".control";
    // The kernel sends SIGTERM when the parent ends, so this leads to the same orderly stop as a
    // signal from outside. A failure is only reported, and serving goes on without the tie to the
    // parent.
    if (exit_with_parent && ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) std::perror("prctl");

    // Every thread inherits this mask: SIGINT and SIGTERM are taken by sigtimedwait below, and
    // SIGPIPE never ends the program when a client goes away mid-write.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGPIPE);
    // Must come before SimPhone::start: a thread created earlier would keep SIGINT and SIGTERM
    // open, and their default action would end the process without phone->stop().
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Changes the set only, not the mask already applied: SIGPIPE stays blocked, while
    // sigtimedwait waits for just the other two.
    sigdelset(&signals, SIGPIPE);

    // Logging to stderr keeps stdout free for the ready line.
    ky::attach_log_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    try {
        auto phone = ky::simphone::SimPhone::start({.scenario = ky::simphone::Scenario::load(scenario_file),
                                                    .socket_path = socket_path,
                                                    .control_path = control_path,
                                                    .identity = nullptr});
        const auto status = phone->control({{"cmd", "status"}});
        // Printed only after start() has returned, so a parent process can wait for this line
        // before it connects. std::endl flushes it even when stdout is a pipe.
        std::cout << "simphone ready " << nlohmann::json{{"phones", status["phones"]}}.dump() << std::endl;
        // The stop command only raises the flag: stop() joins the thread that runs the command.
        phone->on_stop_command([] { g_stop_requested.store(true); });
        // 100 ms in nanoseconds. The stop flag does not interrupt sigtimedwait, so this tick
        // bounds how long a stop command waits to be noticed.
        const timespec tick{0, 100 * 1000 * 1000};
        while (!g_stop_requested.load()) {
            // Returns -1 when the tick runs out, which just leads to another look at the flag.
            const int received = sigtimedwait(&signals, nullptr, &tick);
            if (received == SIGINT || received == SIGTERM) break;
        }
        phone->stop();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "simphone: " << ky::describe_exception(std::current_exception()) << std::endl;
        return 1;
    }
}
