/*
 * Runs the simulated usbmux: it listens on the mux socket, an optional control socket and, for
 * phones attached over the network, a lockdown and an AFC port on a loopback address. One thread
 * accepts connections and gives each its own thread, which serves it until it ends or is killed.
 * Plugging and unplugging change a phone's attachment, open or close its network ports and tell
 * the subscribers, all under events_mutex_, so device lists and events agree. Listeners and live
 * connections have separate mutexes. Stopping ends the accept thread first, then kills the
 * connections and waits for their threads.
 */
#include "tests/simphone/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/log.h"
#include "core/thread.h"
#include "tests/simphone/plist_json.h"

namespace ky::simphone {
namespace {

// Keeps the other status flags. Listeners need this because accept_loop accepts while holding
// listeners_mutex_: a client that has gone since poll must not block it there.
void make_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw OsError::from_errno("fcntl O_NONBLOCK");
}

// A loopback address of our own for a Network phone: 127.b.c.d spread by process id, phone and
// attempt, never in 127.0.0.0/16 where other programs like to listen.
std::string candidate_address(size_t phone_index, int attempt) {
    // Takes three base-250 digits of n, lowest first, so b and c are 1 to 250 and d is 2 to 251.
    // Process 1000, phone 0, attempt 0 gives n = 2654435761000 with digits 0, 44 and 222, hence
    // 127.1.45.224. Attempt 1 adds 7919 and gives 127.170.76.224.
    uint64_t n = static_cast<uint64_t>(::getpid()) * 2654435761ULL + phone_index * 104729ULL +
                 static_cast<uint64_t>(attempt) * 7919ULL;
    const unsigned b = 1 + static_cast<unsigned>(n % 250);
    n /= 250;
    const unsigned c = 1 + static_cast<unsigned>(n % 250);
    n /= 250;
    const unsigned d = 2 + static_cast<unsigned>(n % 250);
    return "127." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

std::string network_address_bytes(const std::string& address) {
    in_addr ip{};
    if (::inet_pton(AF_INET, address.c_str(), &ip) != 1) throw Error("Not an IPv4 address: " + address);
    std::string bytes(16, '\0');
    bytes[0] = 0x10;  // sa_len
    bytes[1] = 0x02;  // AF_INET
    std::memcpy(bytes.data() + 4, &ip, 4);
    return bytes;
}

}  // namespace

// Sends one packet: a 16-byte header followed by the XML. The length word counts the header too,
// so a 300-byte body is announced as 316. A reply carries the tag of its request, while events use
// tag 0.
bool send_mux(Connection& connection, uint32_t tag, const Json& message) {
    const std::string body = to_xml_plist(message);
    const uint32_t header[4] = {static_cast<uint32_t>(16 + body.size()), 1, 8, tag};
    std::string packet(reinterpret_cast<const char*>(header), sizeof(header));
    packet += body;
    return connection.send(packet.data(), packet.size());
}

Server::Server(Scenario scenario, std::filesystem::path socket_path, std::optional<std::filesystem::path> control_path,
               std::shared_ptr<const Identity> identity)
    : socket_path_(std::move(socket_path)),
      control_path_(std::move(control_path)),
      identity_(identity ? std::move(identity) : Identity::generate()),
      tls_(make_tls_context(*identity_)) {
    for (PhoneSpec& spec : scenario.phones) {
        // Must run before the spec is moved into its Phone, since the move empties the udid.
        if (phone(spec.udid)) throw Error("Two phones share the udid " + spec.udid);
        phones_.push_back(std::make_unique<Phone>(std::move(spec), identity_));
    }
    // Has to exist before the first add_listener, which writes to it to wake the accept thread.
    wake_fd_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd_) throw OsError::from_errno("eventfd");
    Fd mux = listen_unix(socket_path_);
    make_nonblocking(mux.get());
    add_listener(std::move(mux), ListenerKind::mux, nullptr);
    if (control_path_) {
        Fd control = listen_unix(*control_path_);
        make_nonblocking(control.get());
        add_listener(std::move(control), ListenerKind::control, nullptr);
    }
    for (auto& phone : phones_) {
        for (Attachment attachment : phone->attachments()) {
            attachment.attached = true;
            attachment.device_id = next_device_id_++;
            if (attachment.transport == Transport::network) open_network_listeners(*phone, attachment);
            phone->set_attachment(attachment);
        }
    }
    // Started last, so phones, device ids and listeners are complete before any client is served.
    acceptor_ = start_joinable_thread("simphone-accept", [this] { accept_loop(); });
}

Server::~Server() { stop(); }

// Only the first call does the work; a later one, such as from the destructor, returns at once.
// The order matters: with the accept thread joined, no connection can be added after the loop that
// kills them.
void Server::stop() {
    if (stopping_.exchange(true)) return;
    wake_acceptor();
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(listeners_mutex_);
        listeners_.clear();
    }
    {
        std::lock_guard lock(connections_mutex_);
        for (const auto& connection : connections_) connection->kill();
    }
    // A killed connection's thread may still be waiting inside its phone on a stall or delay, and
    // would hold up the join below.
    for (auto& phone : phones_) phone->wake();
    // No lock may be held here, because each connection thread takes connections_mutex_ to remove
    // itself before it ends.
    threads_.join_all();
    std::error_code ignored;
    std::filesystem::remove(socket_path_, ignored);
    if (control_path_) std::filesystem::remove(*control_path_, ignored);
}

Phone* Server::phone(const std::string& udid) const {
    for (const auto& phone : phones_)
        if (phone->udid() == udid) return phone.get();
    return nullptr;
}

Phone& Server::phone_or_throw(const std::string& udid) const {
    Phone* found = phone(udid);
    if (!found) throw Error("No phone with udid " + udid);
    return *found;
}

// Searches attached entries only, so an id from before an unplug finds nothing. The attachment in
// the result is a copy and does not follow later changes.
std::optional<Server::Located> Server::by_device_id(uint32_t device_id) const {
    for (const auto& phone : phones_)
        for (const Attachment& attachment : phone->attachments())
            if (attachment.attached && attachment.device_id == device_id) return Located{phone.get(), attachment};
    return std::nullopt;
}

// The caller passes a copy of the attachment with its device id set. On Network the address must
// be filled in as well, or the conversion to bytes throws.
Json Server::device_entry(const Phone& phone, const Attachment& attachment) const {
    Json properties = {{"DeviceID", attachment.device_id},
                       {"SerialNumber", phone.udid()},
                       {"ConnectionType", transport_name(attachment.transport)}};
    if (attachment.transport == Transport::usb) {
        properties["ProductID"] = phone.spec().product_id;
        properties["LocationID"] = 0;
        properties["ConnectionSpeed"] = 480000000;
    } else {
        properties["NetworkAddress"] = data_value(network_address_bytes(attachment.network_address));
        properties["EscapedFullServiceName"] = "simphone-" + phone.udid();
        properties["InterfaceIndex"] = 1;
    }
    return {{"DeviceID", attachment.device_id}, {"MessageType", "Attached"}, {"Properties", properties}};
}

Json Server::device_list() const {
    // Keeps a plug or unplug from being seen half done, for example with one of two attachments
    // already removed.
    std::lock_guard lock(events_mutex_);
    Json list = Json::array();
    for (const auto& phone : phones_)
        for (const Attachment& attachment : phone->attachments())
            if (attachment.attached) list.push_back(device_entry(*phone, attachment));
    return list;
}

bool Server::subscribe(const std::shared_ptr<Connection>& connection, uint32_t tag) {
    // Events go out under events_mutex_: a listener that stops reading must not hold up every
    // plug and unplug, so its writes give up after a while (and the listener is then dropped).
    const timeval limit{2, 0};
    if (::setsockopt(connection->fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0)
        throw OsError::from_errno("setsockopt SO_SNDTIMEO");
    // Held across the reply, the current devices and the registration. A phone plugged in
    // meanwhile waits for the lock, so the new listener gets it once, either in this first round
    // or as an event.
    std::lock_guard lock(events_mutex_);
    // The result must reach the client before any device entry. If a send fails, the connection is
    // not registered and the caller gets false.
    if (!send_mux(*connection, tag, {{"MessageType", "Result"}, {"Number", 0}})) return false;
    for (const auto& phone : phones_)
        for (const Attachment& attachment : phone->attachments())
            if (attachment.attached && !send_mux(*connection, 0, device_entry(*phone, attachment))) return false;
    subscribers_.push_back(connection);
    return true;
}

void Server::unsubscribe(const Connection* connection) {
    std::lock_guard lock(events_mutex_);
    std::erase_if(subscribers_, [&](const auto& item) { return item.get() == connection; });
}

// Callers must hold events_mutex_, as plug and unplug do. A subscriber whose send fails is killed
// but stays in the list until unsubscribe removes it, so the loop never changes what it iterates
// over.
void Server::send_event(const Json& event) {
    for (const auto& subscriber : subscribers_)
        if (!send_mux(*subscriber, 0, event)) subscriber->kill();
}

void Server::unplug(const std::string& udid, std::optional<Transport> transport) {
    Phone& target = phone_or_throw(udid);
    {
        std::lock_guard lock(events_mutex_);
        for (Attachment attachment : target.attachments()) {
            if ((transport && attachment.transport != *transport) || !attachment.attached) continue;
            // Kept aside because the attachment's own id is cleared before the event that has to
            // name it.
            const uint32_t device_id = attachment.device_id;
            attachment.attached = false;
            attachment.device_id = 0;
            target.set_attachment(attachment);
            if (attachment.transport == Transport::network) close_network_listeners(target);
            send_event({{"MessageType", "Detached"}, {"DeviceID", device_id}});
        }
    }
    // Comes after the attachment is marked as gone. serve_service registers a connection first and
    // checks the attachment second, so a connection arriving right now is either found here or
    // sees that the phone is detached.
    target.kill_connections(transport);
}

void Server::plug(const std::string& udid, std::optional<Transport> transport) {
    Phone& target = phone_or_throw(udid);
    std::lock_guard lock(events_mutex_);
    for (Attachment attachment : target.attachments()) {
        if ((transport && attachment.transport != *transport) || attachment.attached) continue;
        attachment.attached = true;
        // Each plug takes the next number, so a phone that returns is a new device to clients and
        // its old id stays unknown.
        attachment.device_id = next_device_id_++;
        // Goes before set_attachment and the event: it fills in the address both of them carry,
        // and if it throws, the phone simply stays unplugged.
        if (attachment.transport == Transport::network) open_network_listeners(target, attachment);
        target.set_attachment(attachment);
        send_event(device_entry(target, attachment));
    }
}

// Picks the scenario's address if there is one, else the one the attachment already has, else
// generated candidates. Unplug leaves the address in the attachment, so a replugged phone comes
// back where it was. The result is written to the caller's copy, which the caller must store with
// set_attachment.
void Server::open_network_listeners(Phone& phone, Attachment& attachment) {
    const bool chosen = !phone.spec().network_address.empty();
    size_t index = 0;
    while (index < phones_.size() && phones_[index].get() != &phone) ++index;
    std::string address = chosen ? phone.spec().network_address : attachment.network_address;
    for (int attempt = 0;; ++attempt) {
        if (address.empty()) address = candidate_address(index, attempt);
        try {
            // Both ports are opened before either is registered, so an address with one of them
            // taken is given up as a whole.
            Fd lockdown = listen_tcp(address, LOCKDOWN_PORT);
            Fd afc = listen_tcp(address, AFC_PORT);
            make_nonblocking(lockdown.get());
            make_nonblocking(afc.get());
            add_listener(std::move(lockdown), ListenerKind::lockdown, &phone);
            add_listener(std::move(afc), ListenerKind::afc, &phone);
            attachment.network_address = address;
            return;
        } catch (const OsError& error) {
            // A taken address must never be shared silently: clients would talk to someone else.
            if (chosen || !attachment.network_address.empty() || error.error_number() != EADDRINUSE || attempt >= 500)
                throw;
            // Makes the next round generate a new candidate. Only generated addresses that are in
            // use get here; after attempt 500 the error is passed on.
            address.clear();
        }
    }
}

void Server::close_network_listeners(const Phone& phone) {
    {
        std::lock_guard lock(listeners_mutex_);
        std::erase_if(listeners_, [&](const Listener& listener) { return listener.phone == &phone; });
    }
    // The accept thread may be sleeping in poll on its old copy of the descriptors; waking it
    // makes it build a new list.
    wake_acceptor();
}

void Server::add_listener(Fd fd, ListenerKind kind, Phone* phone) {
    {
        std::lock_guard lock(listeners_mutex_);
        listeners_.push_back(Listener{std::move(fd), kind, phone});
    }
    wake_acceptor();
}

void Server::wake_acceptor() {
    const uint64_t one = 1;
    // EAGAIN means the eventfd counter is full, so a wake is already pending and nothing is lost.
    if (::write(wake_fd_.get(), &one, sizeof(one)) < 0 && errno != EAGAIN)
        logger("simphone")->warn("Could not wake the accept thread: {}", std::strerror(errno));
}

void Server::accept_loop() {
    while (!stopping_.load()) {
        // Slot 0 is the wake descriptor and listeners start at 1. The list is rebuilt on every
        // round, which is how added and closed listeners take effect.
        std::vector<pollfd> polled{{wake_fd_.get(), POLLIN, 0}};
        {
            std::lock_guard lock(listeners_mutex_);
            for (const Listener& listener : listeners_) polled.push_back({listener.fd.get(), POLLIN, 0});
        }
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            logger("simphone")->error("poll failed: {}", std::strerror(errno));
            return;
        }
        uint64_t drained = 0;
        // Resets the counter, or poll would return at once forever. EAGAIN is normal here: a
        // listener, not a wake, ended the poll.
        if (::read(wake_fd_.get(), &drained, sizeof(drained)) < 0 && errno != EAGAIN) return;
        for (size_t i = 1; i < polled.size(); ++i) {
            if (!(polled[i].revents & POLLIN)) continue;
            Fd accepted;
            ListenerKind kind{};
            Phone* phone = nullptr;
            {
                // The listener may have been closed (unplug) since poll; accept only on a live one.
                std::lock_guard lock(listeners_mutex_);
                for (const Listener& listener : listeners_) {
                    if (listener.fd.get() != polled[i].fd) continue;
                    accepted = accept_connection(listener.fd.get());
                    kind = listener.kind;
                    phone = listener.phone;
                }
            }
            // Runs after listeners_mutex_ is released, so starting a thread does not hold up plug
            // or unplug.
            if (accepted && !stopping_.load()) start_connection(std::move(accepted), kind, phone);
        }
    }
}

// phone is null for mux and control connections and is used only for the other two kinds. A
// control connection is recorded as Service::mux.
void Server::start_connection(Fd fd, ListenerKind kind, Phone* phone) {
    const Service service = kind == ListenerKind::lockdown ? Service::lockdown
                            : kind == ListenerKind::afc    ? Service::afc
                                                           : Service::mux;
    auto connection = std::make_shared<Connection>(std::move(fd), service);
    {
        std::lock_guard lock(connections_mutex_);
        // Recorded before its thread starts, so that stop() can find and kill it. The thread holds
        // its own reference and takes the entry out when it ends.
        connections_.insert(connection);
    }
    const char* name = kind == ListenerKind::mux        ? "simphone-mux"
                       : kind == ListenerKind::control  ? "simphone-control"
                       : kind == ListenerKind::lockdown ? "simphone-lockdown"
                                                        : "simphone-afc";
    threads_.start(name, [this, connection, kind, phone] {
        try {
            switch (kind) {
                case ListenerKind::mux: serve_mux(*this, connection); break;
                case ListenerKind::control: serve_control(*this, *connection); break;
                case ListenerKind::lockdown:
                    serve_service(connection, Service::lockdown, *phone, Transport::network);
                    break;
                case ListenerKind::afc: serve_service(connection, Service::afc, *phone, Transport::network); break;
            }
        } catch (const std::exception& error) {
            logger("simphone")->warn("Connection ended by an error: {}", error.what());
        }
        std::lock_guard lock(connections_mutex_);
        connections_.erase(connection);
    });
}

void Server::serve_service(const std::shared_ptr<Connection>& connection, Service service, Phone& phone,
                           Transport transport) {
    // Labels the connection with its service, phone and transport before the phone lists it, as
    // kill_connections selects by transport.
    connection->attach(service, &phone, transport);
    phone.add_connection(connection);
    struct Deregister {
        Phone& phone;
        const Connection* connection;
        // Runs on every way out, including the early return below and exceptions, so the phone
        // does not keep a finished connection open in its counts.
        ~Deregister() { phone.remove_connection(connection); }
    } deregister{phone, connection.get()};
    // An unplug between Connect and here must still end this connection.
    bool attached = false;
    for (const Attachment& attachment : phone.attachments())
        attached = attached || (attachment.transport == transport && attachment.attached);
    if (!attached || stopping_.load()) return;
    if (service == Service::lockdown) serve_lockdown(*this, *connection, phone);
    else serve_afc(*connection, phone);
}

void Server::set_stop_handler(std::function<void()> handler) {
    std::lock_guard lock(stop_handler_mutex_);
    stop_handler_ = std::move(handler);
}

}  // namespace ky::simphone
