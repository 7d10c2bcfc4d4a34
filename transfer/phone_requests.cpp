#include "transfer/phone_requests.h"

#include <exception>
#include <type_traits>

#include "transfer/engine_session.h"

namespace ky::pull_engine {

PhoneRequests::Counts PhoneRequests::counts() const {
    return {.outstanding = outstanding_[0].load() + outstanding_[1].load(),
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

double PhoneRequests::waiting_after(double shortest) const {
    const bool reading = outstanding_[static_cast<std::size_t>(Kind::read)].load() > 0;
    const bool asking = outstanding_[static_cast<std::size_t>(Kind::other)].load() > 0;
    std::lock_guard lock(usual_mutex_);
    const double other = usual_other_.waiting_after(shortest);
    if (asking && !reading) return other;
    // A read waits for as many of the phone's answers as the device layer asks of it for one read,
    // so a phone slow to answer is that many times as slow to read: its reads are held to the
    // longest silence of that many answers, not of one.
    return usual_read_.waiting_after(other,
                                     UsualSilence::LONGEST * phone_bridge::AfcConnection::ANSWERS_PER_READ);
}

bool PhoneRequests::waiting() const {
    const std::int64_t at = waiting_at_.load();
    return at != NOT_WAITING && at == answers_.load();
}

PhoneRequests::Request::Request(PhoneRequests& requests, Kind kind)
    : requests_(requests), kind_(kind), asked_at_(requests.phone_time_.load()) {
    ++requests_.outstanding(kind_);
}

void PhoneRequests::Request::answered() {
    const double waited = requests_.phone_time_.load() - asked_at_;
    {
        std::lock_guard lock(requests_.usual_mutex_);
        (kind_ == Kind::read ? requests_.usual_read_ : requests_.usual_other_).ended(waited);
    }
    // Counted once its wait is in, so that the watch never sees the answer without it.
    ++requests_.answers_;
}

WatchedAfc::WatchedAfc(phone_bridge::AfcConnection& session, PhoneRequests& requests)
    : session_(session), requests_(requests) {
    _kestrelyn_device_id = session._kestrelyn_device_id;
    requests_.session_opened();
}

template <class Call>
auto WatchedAfc::ask(PhoneRequests::Kind kind, Call&& call) {
    PhoneRequests::Request request(requests_, kind);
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
    return ask(PhoneRequests::Kind::other, [&] { return session_.listdir(path); });
}

phone_bridge::afc_file_info WatchedAfc::stat(const std::string& path) {
    return ask(PhoneRequests::Kind::other, [&] { return session_.stat(path); });
}

std::uint64_t WatchedAfc::fopen(const std::string& path, const std::string& mode) {
    return ask(PhoneRequests::Kind::other, [&] { return session_.fopen(path, mode); });
}

phone_bridge::Bytes WatchedAfc::fread(std::uint64_t handle, std::int64_t count) {
    phone_bridge::Bytes data = ask(PhoneRequests::Kind::read, [&] { return session_.fread(handle, count); });
    requests_.bytes_read(static_cast<std::int64_t>(data.size()));
    return data;
}

void WatchedAfc::fclose(std::uint64_t handle) {
    ask(PhoneRequests::Kind::other, [&] { session_.fclose(handle); });
}

}  // namespace ky::pull_engine
