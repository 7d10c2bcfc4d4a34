// The control socket: one JSON command per line, one JSON reply per line (README.md lists the
// commands). It reaches the same operations as the SimPhone C++ API.

#include <sys/socket.h>

#include "core/error.h"
#include "tests/simphone/plist_json.h"
#include "tests/simphone/server.h"

namespace ky::simphone {
namespace {

// Runs the control protocol: serve_control cuts the incoming bytes into lines, parses each as JSON
// and passes it to Server::control, which carries it out on one phone or on all of them. Failures
// come back as a reply with ok false and the error text, so a bad command does not end the
// connection. This constant limits the bytes waiting in memory, 1 MiB; going over it closes the
// connection without a reply.
constexpr size_t MAX_COMMAND = 1u << 20;

Json connection_counts(const Phone& phone) {
    return {{"mux", phone.open_connections(Service::mux)},
            {"lockdown", phone.open_connections(Service::lockdown)},
            {"afc", phone.open_connections(Service::afc)}};
}

Json phone_status(const Phone& phone) {
    Json attachments = Json::array();
    for (const Attachment& attachment : phone.attachments()) {
        Json item = {{"connection", transport_name(attachment.transport)}, {"attached", attachment.attached}};
        // The id is reported only while attached; a client must not expect the key otherwise.
        if (attachment.attached) item["device_id"] = attachment.device_id;
        if (!attachment.network_address.empty()) item["network_address"] = attachment.network_address;
        attachments.push_back(item);
    }
    return {{"udid", phone.udid()},
            {"attachments", attachments},
            {"faults", faults_to_json(phone.faults())},
            {"connections", connection_counts(phone)},
            {"stalled_requests", phone.stalled_requests()}};
}

}  // namespace

Json Server::control(const Json& command) {
    try {
        if (!command.is_object()) throw Error("A command is a JSON object");
        const std::string name = command.value("cmd", std::string());
        const std::string udid = command.value("udid", std::string());
        std::vector<Phone*> targets;
        // No udid means every phone; an unknown one throws and becomes an error reply.
        if (udid.empty()) {
            for (const auto& phone : phones_) targets.push_back(phone.get());
        } else {
            targets.push_back(&phone_or_throw(udid));
        }
        // Stays empty when the command names no connection, and is passed on that way to unplug
        // and plug.
        std::optional<Transport> transport;
        if (command.contains("connection")) transport = parse_transport(command["connection"].get<std::string>());

        if (name == "set_fault") {
            const Json patch = command.value("fault", Json::object());
            // Each phone's own current faults are patched, so phones that differ keep their
            // differences outside the patched keys. A bad patch throws before set_faults is called
            // for that phone.
            for (Phone* phone : targets) phone->set_faults(patch_faults(phone->faults(), patch));
            return {{"ok", true}};
        }
        if (name == "unplug" || name == "plug") {
            for (Phone* phone : targets) {
                if (name == "unplug") unplug(phone->udid(), transport);
                else plug(phone->udid(), transport);
            }
            return {{"ok", true}};
        }
        if (name == "status") {
            Json phones = Json::array();
            for (Phone* phone : targets) phones.push_back(phone_status(*phone));
            return {{"ok", true}, {"phones", phones}};
        }
        if (name == "stop") {
            std::function<void()> handler;
            {
                std::lock_guard lock(stop_handler_mutex_);
                // Copied under the lock and called after its release, so the mutex is not held
                // while the handler runs. The ok reply is made only after the handler returns.
                handler = stop_handler_;
            }
            if (!handler) throw Error("This simphone cannot be stopped from its control socket");
            handler();
            return {{"ok", true}};
        }
        throw Error("Unknown command \"" + name + "\" (set_fault, unplug, plug, status, stop)");
    } catch (const std::exception& error) {
        return {{"ok", false}, {"error", error.what()}};
    }
}

void serve_control(Server& server, Connection& connection) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(connection.fd(), buffer, sizeof(buffer), 0);
        if (got <= 0) return;
        pending.append(buffer, static_cast<size_t>(got));
        if (pending.size() > MAX_COMMAND) return;
        // One recv may bring several commands or part of one. Complete lines are answered in order
        // and the rest waits in pending; an unfinished line is discarded if the client closes.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // A blank line gets no reply, so a client must not count one for it.
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            Json reply;
            try {
                reply = server.control(Json::parse(line));
            } catch (const Json::exception& error) {
                reply = {{"ok", false}, {"error", std::string("Not JSON: ") + error.what()}};
            }
            // dump() without indentation escapes line breaks inside strings, so the newline added
            // here is the only one in the reply.
            const std::string text = reply.dump() + "\n";
            if (!send_all(connection.fd(), text.data(), text.size())) return;
        }
    }
}

}  // namespace ky::simphone
