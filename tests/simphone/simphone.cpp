/*
 * Gives tests two ways to run the simulated phone: SimPhone forwards its calls to a Server in the
 * calling process, and SimPhoneProcess spawns the program and sends it JSON lines through
 * ControlClient. In-process calls that name a phone look it up in the Server by udid. The child
 * form must see the ready line on the child's standard output before start() hands the object out;
 * its commands then go over the control socket. Both destructors call stop(), which may also be
 * called earlier.
 */
#include "tests/simphone/simphone.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/error.h"
#include "tests/simphone/server.h"

extern char** environ;

namespace ky::simphone {

SimPhone::SimPhone(std::unique_ptr<Server> server) : server_(std::move(server)) {}
SimPhone::~SimPhone() { stop(); }

std::unique_ptr<SimPhone> SimPhone::start(Options options) {
    auto server = std::make_unique<Server>(std::move(options.scenario), std::move(options.socket_path),
                                           std::move(options.control_path), std::move(options.identity));
    return std::unique_ptr<SimPhone>(new SimPhone(std::move(server)));
}

const std::filesystem::path& SimPhone::socket_path() const { return server_->socket_path(); }

std::string SimPhone::usbmuxd_socket_address() const { return "UNIX:" + server_->socket_path().string(); }

std::string SimPhone::network_address(const std::string& udid) const {
    for (const Attachment& attachment : server_->phone_or_throw(udid).attachments())
        if (attachment.transport == Transport::network) return attachment.network_address;
    return {};
}

void SimPhone::set_fault(const std::string& udid, const nlohmann::json& patch) {
    Phone& phone = server_->phone_or_throw(udid);
    // The patch is applied to the faults in force now and the result is stored whole, so faults
    // the patch leaves out stay as they are.
    phone.set_faults(patch_faults(phone.faults(), patch));
}

void SimPhone::set_faults(const std::string& udid, Faults faults) {
    server_->phone_or_throw(udid).set_faults(std::move(faults));
}

Faults SimPhone::faults(const std::string& udid) const { return server_->phone_or_throw(udid).faults(); }

void SimPhone::unplug(const std::string& udid, std::optional<Transport> connection) { server_->unplug(udid, connection); }

void SimPhone::plug(const std::string& udid, std::optional<Transport> connection) { server_->plug(udid, connection); }

int SimPhone::open_connections(const std::string& udid, Service service) const {
    return server_->phone_or_throw(udid).open_connections(service);
}

bool SimPhone::wait_until_no_connections(const std::string& udid, std::chrono::milliseconds limit) const {
    return server_->phone_or_throw(udid).wait_no_connections(std::chrono::steady_clock::now() + limit);
}

bool SimPhone::wait_until_stalled(const std::string& udid, int count, std::chrono::milliseconds limit) const {
    return server_->phone_or_throw(udid).wait_stalled(count, std::chrono::steady_clock::now() + limit);
}

nlohmann::json SimPhone::control(const nlohmann::json& command) { return server_->control(command); }

void SimPhone::on_stop_command(std::function<void()> handler) { server_->set_stop_handler(std::move(handler)); }

void SimPhone::stop() {
    if (server_) server_->stop();
}

// --- ControlClient ---

ControlClient::ControlClient(const std::filesystem::path& control_path) {
    Fd fd = connect_unix(control_path);
    // The header knows only a plain int, so ownership leaves the Fd here and the destructor has to
    // close it.
    fd_ = fd.release();
}

ControlClient::~ControlClient() {
    if (fd_ >= 0) ::close(fd_);
}

nlohmann::json ControlClient::send(const nlohmann::json& command) {
    // dump() without indentation escapes newlines inside strings, so the one added here is the
    // only one and marks the end of the command.
    const std::string line = command.dump() + "\n";
    if (!send_all(fd_, line.data(), line.size())) throw OsError::from_errno("send to the simphone control socket");
    for (;;) {
        const size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            const auto reply = nlohmann::json::parse(pending_.substr(0, end));
            // Bytes after the newline stay in pending_ for the next call, which looks there before
            // it receives.
            pending_.erase(0, end + 1);
            if (!reply.value("ok", false)) throw Error("simphone refused " + command.dump() + ": " + reply.value("error", ""));
            return reply;
        }
        char buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (got <= 0) throw Error("The simphone control socket closed");
        pending_.append(buffer, static_cast<size_t>(got));
    }
}

// --- SimPhoneProcess ---

std::unique_ptr<SimPhoneProcess> SimPhoneProcess::start(const std::filesystem::path& program,
                                                        const std::filesystem::path& scenario_file,
                                                        const std::filesystem::path& socket_path,
                                                        const std::filesystem::path& control_path) {
    int pipe_fds[2];
    // Close-on-exec keeps both ends out of the child; the copy that dup2 makes as its standard
    // output does not carry the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw OsError::from_errno("pipe2");
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) throw Error("posix_spawn_file_actions_init failed");
    struct ActionsGuard {
        posix_spawn_file_actions_t* actions;
        ~ActionsGuard() { posix_spawn_file_actions_destroy(actions); }
    } guard{&actions};
    if (posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO) != 0)
        throw Error("posix_spawn_file_actions_adddup2 failed");

    std::vector<std::string> arguments = {program.string(), "--scenario", scenario_file.string(), "--socket",
                                          socket_path.string(), "--control", control_path.string(),
                                          "--exit-with-parent"};
    std::vector<char*> argv;
    // argv points into the strings of arguments, which must not change or go away before
    // posix_spawn returns.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Made before the spawn so that the object owns the child from the start: an exception further
    // down destroys it, and its stop() ends and reaps the child.
    std::unique_ptr<SimPhoneProcess> process(new SimPhoneProcess());
    process->socket_path_ = socket_path;
    process->control_path_ = control_path;
    const int spawned = ::posix_spawn(&process->pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    // posix_spawn returns the error number instead of setting errno.
    if (spawned != 0) throw OsError(spawned, "posix_spawn " + program.string());
    // With this copy left open, read() below would never report the end of output when the child
    // exits early.
    write_end.reset();

    // The program prints "simphone ready <json>" once every socket is bound.
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const size_t end = output.find('\n');
        if (end != std::string::npos) {
            const std::string line = output.substr(0, end);
            output.erase(0, end + 1);
            constexpr std::string_view READY = "simphone ready ";
            if (line.compare(0, READY.size(), READY) == 0) {
                process->ready_ = nlohmann::json::parse(line.substr(READY.size()));
                return process;
            }
            // A line that is not the ready line is dropped, and the rest of output is searched
            // before more is read.
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw Error("simphone did not report ready in time");
        pollfd polled{read_end.get(), POLLIN, 0};
        if (::poll(&polled, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) throw OsError::from_errno("poll");
        char buffer[4096];
        const ssize_t got = ::read(read_end.get(), buffer, sizeof(buffer));
        if (got == 0) throw Error("simphone ended before it was ready (see its standard error)");
        if (got > 0) output.append(buffer, static_cast<size_t>(got));
    }
}

SimPhoneProcess::~SimPhoneProcess() { stop(); }

nlohmann::json SimPhoneProcess::control(const nlohmann::json& command) {
    ControlClient client(control_path_);
    return client.send(command);
}

int SimPhoneProcess::stop() {
    // After a stop pid_ is -1, and kill(-1) would signal every process the user may signal, so a
    // repeated call returns the kept status instead.
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
        // waitpid gives 0 while the child runs. An error other than EINTR, such as no such child,
        // also ends the wait and leaves status_ as it was.
        if (done == pid_ || (done < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so this wait may block; it is repeated only when a signal
            // interrupts it.
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Once the child is reaped its number may go to another process, so it must not be signalled
    // again.
    pid_ = -1;
    return status_;
}

}  // namespace ky::simphone
