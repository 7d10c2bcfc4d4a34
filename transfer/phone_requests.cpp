#include "transfer/phone_requests.h"

#include <exception>
#include <type_traits>

#include "transfer/engine_session.h"

namespace ky::pull_engine {

PhoneRequests::Counts PhoneRequests::counts() const {
    return {.outstanding = outstanding_.load(),
            .answers = answers_.load(),
            .headway = headway_.load(),
            .opened = opened_.load()};
}

void PhoneRequests::headway() {
    unmoved_bytes_.store(0);
    ++headway_;
}

void PhoneRequests::bytes_read(std::int64_t bytes) {
    if (bytes <= 0) return;
    std::int64_t before = unmoved_bytes_.load();
    for (;;) {
        const std::int64_t after = before + bytes;
        const bool moved = after >= BYTES_THAT_MOVE;
        if (unmoved_bytes_.compare_exchange_weak(before, moved ? 0 : after)) {
            if (moved) ++headway_;
            return;
        }
    }
}

bool PhoneRequests::waiting() const {
    const std::int64_t at = waiting_at_.load();
    return at != NOT_WAITING && at == answers_.load();
}

WatchedAfc::WatchedAfc(phone_bridge::AfcConnection& session, PhoneRequests& requests)
    : session_(session), requests_(requests) {
    _kestrelyn_device_id = session._kestrelyn_device_id;
    requests_.session_opened();
}

template <class Call>
auto WatchedAfc::ask(Call&& call) {
    PhoneRequests::Request request(requests_);
    try {
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            request.answered();
        } else {
            auto answer = call();
            request.answered();
            return answer;
        }
    } catch (const std::exception& error) {
        // The phone refused (a missing file, say): that is an answer. A connection that dropped or
        // timed out brought none.
        if (!_is_session_lost(error)) request.answered();
        throw;
    }
}

std::vector<std::string> WatchedAfc::listdir(const std::string& path) {
    return ask([&] { return session_.listdir(path); });
}

phone_bridge::afc_file_info WatchedAfc::stat(const std::string& path) {
    return ask([&] { return session_.stat(path); });
}

std::uint64_t WatchedAfc::fopen(const std::string& path, const std::string& mode) {
    return ask([&] { return session_.fopen(path, mode); });
}

phone_bridge::Bytes WatchedAfc::fread(std::uint64_t handle, std::int64_t count) {
    phone_bridge::Bytes data = ask([&] { return session_.fread(handle, count); });
    requests_.bytes_read(static_cast<std::int64_t>(data.size()));
    return data;
}

void WatchedAfc::fclose(std::uint64_t handle) {
    ask([&] { session_.fclose(handle); });
}

}  // namespace ky::pull_engine
