#pragma once
// The simulated phone's server: listeners (the usbmux Unix socket, the control socket, and a
// lockdown and an AFC TCP port per Network phone), the "simphone-accept" thread that accepts on
// them, one thread per connection, the Listen subscribers, and plug/unplug. SimPhone is its
// public face; the protocol handlers (mux.cpp, lockdown.cpp, afc.cpp, control.cpp) call back into it.

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/simphone/connection.h"
#include "tests/simphone/fd.h"
#include "tests/simphone/identity.h"
#include "tests/simphone/openssl_util.h"
#include "tests/simphone/phone.h"
#include "tests/simphone/scenario.h"
#include "tests/simphone/thread_set.h"

namespace ky::simphone {

inline constexpr uint16_t LOCKDOWN_PORT = 62078;
inline constexpr uint16_t AFC_PORT = 49152;

class Server {
public:
    Server(Scenario scenario, std::filesystem::path socket_path, std::optional<std::filesystem::path> control_path,
           std::shared_ptr<const Identity> identity);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Closes the listeners and every connection and joins every thread. Harmless twice.
    void stop();

    const std::filesystem::path& socket_path() const { return socket_path_; }
    const std::optional<std::filesystem::path>& control_path() const { return control_path_; }
    const Identity& identity() const { return *identity_; }
    SSL_CTX* tls_context() const { return tls_.get(); }

    const std::vector<std::unique_ptr<Phone>>& phones() const { return phones_; }
    Phone* phone(const std::string& udid) const;      // null when unknown
    Phone& phone_or_throw(const std::string& udid) const;

    struct Located {
        Phone* phone;
        Attachment attachment;
    };
    std::optional<Located> by_device_id(uint32_t device_id) const;

    // usbmux device entry ({DeviceID, MessageType:"Attached", Properties}) of an attachment.
    nlohmann::json device_entry(const Phone& phone, const Attachment& attachment) const;
    // The entries of every attached device, in scenario order.
    nlohmann::json device_list() const;

    // Registers a Listen connection: sends Result 0 and one Attached per attached device.
    bool subscribe(const std::shared_ptr<Connection>& connection, uint32_t tag);
    void unsubscribe(const Connection* connection);

    void unplug(const std::string& udid, std::optional<Transport> transport);
    void plug(const std::string& udid, std::optional<Transport> transport);

    // Serves a phone service on an established connection until it ends; counts it on the phone.
    void serve_service(const std::shared_ptr<Connection>& connection, Service service, Phone& phone,
                       Transport transport);

    // Handles one control command (README.md) and returns its reply.
    nlohmann::json control(const nlohmann::json& command);
    // Called by the "stop" control command (the program stops; a library user may ignore it).
    void set_stop_handler(std::function<void()> handler);

private:
    enum class ListenerKind { mux, control, lockdown, afc };
    struct Listener {
        Fd fd;
        ListenerKind kind;
        Phone* phone = nullptr;
    };

    void open_network_listeners(Phone& phone, Attachment& attachment);
    void close_network_listeners(const Phone& phone);
    void add_listener(Fd fd, ListenerKind kind, Phone* phone);
    void accept_loop();
    void wake_acceptor();
    void start_connection(Fd fd, ListenerKind kind, Phone* phone);
    void send_event(const nlohmann::json& event);

    std::filesystem::path socket_path_;
    std::optional<std::filesystem::path> control_path_;
    std::shared_ptr<const Identity> identity_;
    SslCtxPtr tls_;
    std::vector<std::unique_ptr<Phone>> phones_;

    std::mutex listeners_mutex_;
    std::vector<Listener> listeners_;
    Fd wake_fd_;
    std::atomic<bool> stopping_{false};
    std::jthread acceptor_;

    // Guards attachments changes, device ids and the subscriber list, so that a Listen client
    // sees every Attached and Detached exactly once and in order.
    mutable std::mutex events_mutex_;
    uint32_t next_device_id_ = 1;
    std::vector<std::shared_ptr<Connection>> subscribers_;

    std::mutex connections_mutex_;
    std::set<std::shared_ptr<Connection>> connections_;

    std::mutex stop_handler_mutex_;
    std::function<void()> stop_handler_;

    ThreadSet threads_;
};

// One usbmux message: the 16-byte header in host (little-endian) order and an XML plist, in one send.
bool send_mux(Connection& connection, uint32_t tag, const nlohmann::json& message);

// Protocol handlers, one per file.
void serve_mux(Server& server, const std::shared_ptr<Connection>& connection);
void serve_lockdown(Server& server, Connection& connection, Phone& phone);
void serve_afc(Connection& connection, Phone& phone);
void serve_control(Server& server, Connection& connection);

// The TLS server context for the phone's lockdown sessions.
SslCtxPtr make_tls_context(const Identity& identity);

}  // namespace ky::simphone
