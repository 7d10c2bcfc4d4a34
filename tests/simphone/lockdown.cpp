// lockdownd as libimobiledevice 1.3.0 drives it: 4-byte big-endian length and an XML plist per
// message; StartSession switches the same connection to TLS until StopSession; StartService hands
// out the AFC port. The pairing faults answer with the Error strings the client maps to its codes.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "core/error.h"
#include "tests/simphone/plist_json.h"
#include "tests/simphone/server.h"

namespace ky::simphone {
namespace {

// 16 MiB, or 16,777,216 bytes. The bound is checked before the body is allocated, so a garbled
// length cannot ask for gigabytes.
constexpr uint32_t MAX_LOCKDOWN_MESSAGE = 16u << 20;

// Message framing over the plain socket or, inside a session, over TLS on the same socket.
class LockdownChannel {
public:
    // Keeps only a reference, so the connection must outlive the channel. The channel starts in
    // plain text.
    explicit LockdownChannel(Connection& connection) : connection_(connection) {}

    bool in_tls() const { return ssl_ != nullptr; }

    // Returns false at end of stream, on a read error, and for a length of zero or above the
    // limit. serve_lockdown treats them alike and ends the connection.
    bool read_message(Json& message) {
        uint32_t length = 0;
        if (!read_exact(&length, sizeof(length))) return false;
        // The prefix arrives in network byte order: the bytes 00 00 01 2C announce a body of 300
        // bytes.
        length = ntohl(length);
        if (length == 0 || length > MAX_LOCKDOWN_MESSAGE) return false;
        std::string body(length, '\0');
        if (!read_exact(body.data(), body.size())) return false;
        message = parse_plist(body);
        return true;
    }

    // Length and body go out in one write (the client reads the length with a single recv).
    bool write_message(const Json& message) {
        const std::string body = to_xml_plist(message);
        const uint32_t length = htonl(static_cast<uint32_t>(body.size()));
        std::string packet(reinterpret_cast<const char*>(&length), sizeof(length));
        packet += body;
        if (!ssl_) return connection_.send(packet.data(), packet.size());
        // SSL_write does not pass through Connection::send, so the byte limit is applied here.
        // With 300 bytes to send and 120 allowed, 120 are written and counted, then the connection
        // is dropped in the middle of the message. The count covers the prefix and plist, not the
        // TLS overhead. A budget of 0 skips the write, since SSL_write reports 0 as failure.
        const size_t budget = connection_.allowed(packet.size());
        if (budget > 0 && SSL_write(ssl_.get(), packet.data(), static_cast<int>(budget)) != static_cast<int>(budget))
            return false;
        connection_.count_sent(budget);
        if (budget < packet.size()) {
            connection_.drop_now();
            return false;
        }
        return true;
    }

    // Runs the server side of the handshake and blocks until it ends. SSL_set_fd does not take
    // ownership of the descriptor, which is what lets stop_tls discard the TLS state and keep
    // using the socket.
    bool start_tls(SSL_CTX* context) {
        ssl_.reset(SSL_new(context));
        if (!ssl_ || SSL_set_fd(ssl_.get(), connection_.fd()) != 1) {
            // The error queue is shared by the whole thread, and entries left in it could mislead
            // a later SSL_get_error.
            ERR_clear_error();
            return false;
        }
        if (SSL_accept(ssl_.get()) != 1) {
            ERR_clear_error();
            ssl_.reset();
            return false;
        }
        return true;
    }

    // After StopSession: waits for the client's close_notify and goes back to plain text without
    // sending one of our own (the client would read our alert as the next message's length).
    bool stop_tls() {
        // Needs an active TLS state; serve_lockdown makes sure of that by asking in_tls first.
        // Application data that arrives before the close_notify is read and thrown away.
        char buffer[256];
        for (;;) {
            const int got = SSL_read(ssl_.get(), buffer, sizeof(buffer));
            if (got > 0) continue;
            // SSL_get_error looks at both the SSL object and the error queue, so it has to run
            // before either is cleared.
            const int error = SSL_get_error(ssl_.get(), got);
            ERR_clear_error();
            ssl_.reset();
            // Only a proper close_notify leaves the stream at a known position for plain text.
            // After any other ending the caller closes the connection.
            return error == SSL_ERROR_ZERO_RETURN;
        }
    }

private:
    bool read_exact(void* data, size_t size) {
        if (!ssl_) return recv_exact(connection_.fd(), data, size);
        auto* bytes = static_cast<char*>(data);
        while (size > 0) {
            // One SSL_read returns at most one TLS record, so a long plist takes several rounds.
            // The cast to int is in range because read_message limits the size.
            const int got = SSL_read(ssl_.get(), bytes, static_cast<int>(size));
            if (got <= 0) {
                ERR_clear_error();
                return false;
            }
            bytes += got;
            size -= static_cast<size_t>(got);
        }
        return true;
    }

    Connection& connection_;
    // Null while messages travel as plain text; set from start_tls until stop_tls.
    SslPtr ssl_;
};

Json error_reply(const std::string& request, const std::string& error) {
    // No "Result" key: with one the client would report -256 instead of the error's own code.
    return {{"Request", request}, {"Error", error}};
}

// The Error a pairing fault answers with, or "" when the phone would go ahead.
std::string pairing_error(const Faults& faults) {
    // The lock outranks trust: a phone that is both locked and denied answers "PasswordProtected".
    if (faults.locked) return "PasswordProtected";
    if (faults.trust == Trust::pending) return "PairingDialogResponsePending";
    if (faults.trust == Trust::denied) return "UserDeniedPairing";
    return {};
}

// An empty Domain selects the phone's general values, and an empty Key returns the whole set
// instead of one entry. An unknown domain or key gives "MissingValue". The lookup works on a copy,
// so the phone's spec stays as it was.
Json get_value(const Phone& phone, const Json& request) {
    const std::string domain = string_member(request, "Domain");
    const std::string key = string_member(request, "Key");
    Json source;
    if (domain.empty()) {
        source = phone.spec().values;
        // Taken from the identity so that it matches the device certificate; it replaces an entry
        // of that name in the spec.
        source["DevicePublicKey"] = data_value(phone.identity().device_public_key_pem);
    } else {
        const auto found = phone.spec().domains.find(domain);
        if (found == phone.spec().domains.end()) return error_reply("GetValue", "MissingValue");
        source = *found;
    }
    Json reply = {{"Request", "GetValue"}};
    if (!domain.empty()) reply["Domain"] = domain;
    if (!key.empty()) reply["Key"] = key;
    if (key.empty()) {
        reply["Value"] = source;
    } else {
        const auto found = source.find(key);
        // A null in the spec counts as absent, which lets a scenario remove a value by setting it
        // to null.
        if (found == source.end() || found->is_null()) return error_reply("GetValue", "MissingValue");
        reply["Value"] = *found;
    }
    return reply;
}

}  // namespace

SslCtxPtr make_tls_context(const Identity& identity) {
    SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context) throw_openssl_error("SSL_CTX_new");
    // Level 0 and TLS 1.0 allowed, so that a scenario with an old ProductVersion (the client
    // then offers TLS 1.0 only) still completes its handshake.
    SSL_CTX_set_security_level(context.get(), 0);
    if (SSL_CTX_set_min_proto_version(context.get(), TLS1_VERSION) != 1) throw_openssl_error("SSL_CTX_set_min_proto_version");
    // The BIO reads straight from the identity's string without copying it. If creating it fails,
    // cert stays null and the check below covers both failures.
    BioPtr cert_bio(BIO_new_mem_buf(identity.device_certificate_pem.data(),
                                    static_cast<int>(identity.device_certificate_pem.size())));
    X509Ptr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) throw_openssl_error("PEM_read_bio_X509");
    BioPtr key_bio(BIO_new_mem_buf(identity.device_private_key_pem.data(),
                                   static_cast<int>(identity.device_private_key_pem.size())));
    PkeyPtr key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) throw_openssl_error("PEM_read_bio_PrivateKey");
    // The context takes its own references, so cert and key can be released on return. The
    // certificate goes in first, and the private key is then matched against it.
    if (SSL_CTX_use_certificate(context.get(), cert.get()) != 1) throw_openssl_error("SSL_CTX_use_certificate");
    if (SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) throw_openssl_error("SSL_CTX_use_PrivateKey");
    if (SSL_CTX_check_private_key(context.get()) != 1) throw_openssl_error("SSL_CTX_check_private_key");
    return context;
}

// Handles one request and one reply per turn until the client leaves, a fault cuts the connection
// or TLS fails. The branches only build the reply and set flags; changes to the channel wait until
// the reply is written, because the client expects it in the mode in which it asked.
void serve_lockdown(Server& server, Connection& connection, Phone& phone) {
    LockdownChannel channel(connection);
    // Belongs to this connection alone, while trust in a host is kept by the phone and outlasts
    // it.
    bool session = false;
    for (;;) {
        Json request;
        if (!channel.read_message(request)) return;
        // Runs before the request is interpreted; false ends the connection without a reply.
        if (!phone.before_request(connection)) return;
        const std::string name = string_member(request, "Request");
        // One copy serves the whole request, so a test that changes the faults meanwhile cannot
        // mix old and new settings in one answer.
        const Faults faults = phone.faults();
        Json reply;
        bool start_tls = false;
        bool stop_tls = false;
        bool close_after = false;
        if (name == "QueryType") {
            reply = {{"Request", name}, {"Type", "com.apple.mobile.lockdown"}};
        } else if (name == "GetValue") {
            reply = get_value(phone, request);
        } else if (name == "StartSession") {
            // Pairing faults are checked first, so a locked phone answers "PasswordProtected" even
            // to an unknown HostID.
            const std::string refused = pairing_error(faults);
            if (!refused.empty()) reply = error_reply(name, refused);
            else if (!phone.trusts_host(string_member(request, "HostID"))) reply = error_reply(name, "InvalidHostID");
            else if (session) reply = error_reply(name, "SessionActive");
            else {
                reply = {{"Request", name}, {"SessionID", random_uuid()}, {"EnableSessionSSL", true}};
                start_tls = true;
            }
        } else if (name == "StopSession") {
            reply = {{"Request", name}};
            // Without TLS there is no close_notify to wait for, so a StopSession outside a session
            // just gets its reply.
            stop_tls = channel.in_tls();
            session = false;
        } else if (name == "Pair") {
            const std::string refused = pairing_error(faults);
            // A missing PairRecord becomes an empty object, and the request then ends as
            // "InvalidHostID".
            const std::string host_id = string_member(request.value("PairRecord", Json::object()), "HostID");
            if (!refused.empty()) reply = error_reply(name, refused);
            else if (host_id.empty()) reply = error_reply(name, "InvalidHostID");
            else {
                // Trust is recorded before the reply goes out, so it holds even if the connection
                // is cut during the write.
                phone.trust_host(host_id);
                reply = {{"Request", name}, {"EscrowBag", data_value(phone.identity().escrow_bag)}};
            }
        } else if (name == "ValidatePair") {
            const std::string host_id = string_member(request.value("PairRecord", Json::object()), "HostID");
            reply = phone.trusts_host(host_id) ? Json{{"Request", name}} : error_reply(name, "InvalidHostID");
        } else if (name == "Unpair") {
            reply = {{"Request", name}};
        } else if (name == "StartService") {
            const std::string service = string_member(request, "Service");
            // The session check comes first, then the scripted refusal, then the name. A refusal
            // therefore hides whether the service exists.
            if (!session) reply = error_reply(name, "SessionInactive");
            else if (!faults.refuse_service.empty()) reply = error_reply(name, faults.refuse_service);
            else if (service != "com.apple.afc") reply = error_reply(name, "InvalidService");
            else reply = {{"Request", name}, {"Service", service}, {"Port", AFC_PORT}, {"EnableServiceSSL", false}};
        } else if (name == "SetValue") {
            reply = error_reply(name, "SetProhibited");
        } else if (name == "RemoveValue") {
            reply = error_reply(name, "RemoveProhibited");
        } else if (name == "Goodbye") {
            reply = {{"Request", name}};
            close_after = true;
        } else {
            reply = error_reply(name, "InvalidRequest");
        }
        // The StartSession reply still leaves in plain text and the StopSession reply still under
        // TLS. Switching earlier would make either unreadable to the client.
        if (!channel.write_message(reply)) return;
        if (start_tls) {
            if (!channel.start_tls(server.tls_context())) return;
            // The session counts as open only once the handshake has succeeded.
            session = true;
        }
        if (stop_tls && !channel.stop_tls()) return;
        if (close_after) return;
    }
}

}  // namespace ky::simphone
