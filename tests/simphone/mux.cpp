// The usbmux protocol (plist flavour, version 1) as libusbmuxd 2.0.2 speaks it: one request per
// connection, except Listen (then events) and Connect (then the connection becomes the pipe to
// the phone's lockdown or AFC port).

#include <sys/socket.h>

#include "tests/simphone/plist_json.h"
#include "tests/simphone/server.h"

namespace ky::simphone {
namespace {

constexpr uint32_t MAX_MUX_MESSAGE = 16u << 20;
constexpr uint32_t PLIST_MESSAGE = 8;

// usbmux result numbers.
constexpr int RESULT_OK = 0;
constexpr int RESULT_BADCOMMAND = 1;
constexpr int RESULT_BADDEV = 2;
constexpr int RESULT_CONNREFUSED = 3;

bool send_result(Connection& connection, uint32_t tag, int number) {
    return send_mux(connection, tag, {{"MessageType", "Result"}, {"Number", number}});
}

// Applies the mux faults: those of the phone a request concerns, or for a request that concerns
// no phone (ListDevices, Listen), those of every phone.
bool pace(Server& server, Connection& connection, Phone* target) {
    if (target) return target->before_request(connection);
    for (const auto& phone : server.phones())
        if (!phone->before_request(connection)) return false;
    return true;
}

uint32_t unsigned_member(const Json& request, const char* key) {
    const auto found = request.find(key);
    if (found == request.end() || !found->is_number_integer()) return 0;
    return found->get<uint32_t>();
}

}  // namespace

void serve_mux(Server& server, const std::shared_ptr<Connection>& connection) {
    Connection& link = *connection;
    for (;;) {
        uint32_t header[4];
        if (!recv_exact(link.fd(), header, sizeof(header))) return;
        const uint32_t length = header[0];
        const uint32_t tag = header[3];
        if (length < sizeof(header) || length > MAX_MUX_MESSAGE) return;
        std::string body(length - sizeof(header), '\0');
        if (!recv_exact(link.fd(), body.data(), body.size())) return;
        if (header[2] != PLIST_MESSAGE) {
            // Only the plist protocol is served; BADVERSION would switch the client to binary mode.
            send_result(link, tag, RESULT_BADCOMMAND);
            return;
        }
        const Json request = parse_plist(body);
        const std::string type = string_member(request, "MessageType");
        const std::string record_id = string_member(request, "PairRecordID");
        Phone* target = record_id.empty() ? nullptr : server.phone(record_id);
        std::optional<Server::Located> located;
        if (type == "Connect") {
            located = server.by_device_id(unsigned_member(request, "DeviceID"));
            if (located) target = located->phone;
        }
        if (!pace(server, link, target)) return;

        if (type == "ListDevices") {
            if (!send_mux(link, tag, {{"DeviceList", server.device_list()}})) return;
        } else if (type == "Listen") {
            if (server.subscribe(connection, tag)) {
                char ignored[64];
                while (::recv(link.fd(), ignored, sizeof(ignored), 0) > 0) {
                }
            }
            server.unsubscribe(&link);
            return;
        } else if (type == "Connect") {
            // The client sends the port in network byte order read as a host integer.
            const uint32_t raw = unsigned_member(request, "PortNumber");
            const auto port = static_cast<uint16_t>(((raw & 0xFF) << 8) | ((raw >> 8) & 0xFF));
            if (!located) {
                send_result(link, tag, RESULT_BADDEV);
                return;
            }
            if (port != LOCKDOWN_PORT && port != AFC_PORT) {
                send_result(link, tag, RESULT_CONNREFUSED);
                return;
            }
            if (!send_result(link, tag, RESULT_OK)) return;
            server.serve_service(connection, port == LOCKDOWN_PORT ? Service::lockdown : Service::afc,
                                 *located->phone, located->attachment.transport);
            return;
        } else if (type == "ReadBUID") {
            if (!send_mux(link, tag, {{"BUID", server.identity().system_buid}})) return;
        } else if (type == "ReadPairRecord") {
            const auto record = target ? target->pair_record() : std::nullopt;
            // A reply without data (or Result 0) would crash the client; "none" is Result 2.
            if (record && !record->empty()) {
                if (!send_mux(link, tag, {{"PairRecordData", data_value(*record)}})) return;
            } else if (!send_result(link, tag, RESULT_BADDEV)) {
                return;
            }
        } else if (type == "SavePairRecord") {
            const std::string record = data_bytes(request.value("PairRecordData", Json()));
            if (target && !record.empty()) target->save_pair_record(record);
            if (!send_result(link, tag, target && !record.empty() ? RESULT_OK : RESULT_BADDEV)) return;
        } else if (type == "DeletePairRecord") {
            if (target) target->delete_pair_record();
            if (!send_result(link, tag, RESULT_OK)) return;
        } else {
            if (!send_result(link, tag, RESULT_BADCOMMAND)) return;
        }
    }
}

}  // namespace ky::simphone
