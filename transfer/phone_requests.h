#pragma once
// What the run's watch knows of the phone's file service: how many of the engine's requests wait
// for their answer now, how many answers came, how long the phone usually takes to answer one, and
// how often a file moved forward. Every worker and the preparation count into one PhoneRequests
// through WatchedAfc; the watch reads it, and tells it the phone's time by which the requests are
// timed. Only the phone can be silent, so time in which no request waits (the PC writing, syncing,
// hashing, recording or converting, however slowly) is never the phone's silence.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "device/bridge_types.h"
#include "transfer/read_pace.h"
#include "transfer/usual_silence.h"

namespace ky::pull_engine {

// Any thread, unless a method says otherwise.
class PhoneRequests {
  public:
    // Bytes read that move the copy forward by themselves: one smallest read. A phone that brings
    // fewer in the time a run gives it to move something forward moves nothing, however often it
    // answers.
    static constexpr std::int64_t BYTES_THAT_MOVE = ReadPace::SMALLEST;

    // What a request asks for. A read brings a file's bytes, which take their time over the link
    // (and the device layer makes it two round trips to the phone), so the phone's usual time for
    // one is learnt apart from the rest: its information, opening, closing and listings.
    enum class Kind { read, other };

    struct Counts {
        int outstanding = 0;       // requests waiting for their answer now
        std::int64_t answers = 0;  // requests the phone answered, with data or with a refusal
        std::int64_t headway = 0;  // files finished, earlier copies checked, enough bytes read
        bool opened = false;       // a session to the phone has opened in this run
    };
    Counts counts() const;

    // A session to the phone opened: the phone is there, so its silence from now on is said as
    // waiting for it (before, the copy is still starting).
    void session_opened() { opened_.store(true); }
    // A file moved forward: it was finished or failed for a reason of its own, or its earlier copy
    // was checked.
    void headway();
    // A read brought `bytes`: headway once BYTES_THAT_MOVE have come since the last headway.
    void bytes_read(std::int64_t bytes);

    // The phone's time as the watch counts it, in seconds; requests are timed by it, so that their
    // waits are measured by the watch's clock alone and leave out what the watch leaves out (a
    // pause). The watch's thread.
    void set_phone_time(double seconds) { phone_time_.store(seconds); }
    // Seconds of the phone's silence after which the run says it waits for its phone: clearly
    // longer than the phone usually takes to answer the kind of request that waits now (UsualSilence
    // of each kind, at least `shortest`); a read is expected to take no less than any other request.
    // While a read waits, or none does (the phone silent across a reconnect), a read's.
    double waiting_after(double shortest) const;

    // Whether the run says it waits for its phone: the watch said so, and no answer has come since.
    bool waiting() const;
    // Says the run waits for its phone, unless an answer came after the count `answers`.
    void say_waiting(std::int64_t answers) { waiting_at_.store(answers); }
    void stop_waiting() { waiting_at_.store(NOT_WAITING); }

    // One request on its way to the phone: counted as waiting from construction to destruction.
    class Request {
      public:
        Request(PhoneRequests& requests, Kind kind);
        ~Request() { --requests_.outstanding(kind_); }
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;
        // The phone answered it.
        void answered();

      private:
        PhoneRequests& requests_;
        Kind kind_;
        double asked_at_;  // the phone's time
    };

  private:
    std::atomic<int>& outstanding(Kind kind) { return outstanding_[static_cast<std::size_t>(kind)]; }

    std::array<std::atomic<int>, 2> outstanding_{};  // by Kind
    std::atomic<std::int64_t> answers_{0};
    std::atomic<std::int64_t> headway_{0};
    std::atomic<std::int64_t> unmoved_bytes_{0};  // read since the last headway
    std::atomic<bool> opened_{false};
    std::atomic<double> phone_time_{0.0};
    // The count of answers when the watch said the run waits, or NOT_WAITING: any answer since
    // ends the waiting at once, without a second write that a reader could come before.
    static constexpr std::int64_t NOT_WAITING = -1;
    std::atomic<std::int64_t> waiting_at_{NOT_WAITING};
    // The phone's usual wait before it answers a request of each kind, learnt from the answers of
    // every worker.
    mutable std::mutex usual_mutex_;
    UsualSilence usual_read_;   // `usual_mutex_`
    UsualSilence usual_other_;  // `usual_mutex_`
};

// The AFC object of an open engine session as the engine's own code uses it: every request goes
// through `requests`, and the bytes a read brings count towards headway. A request that ends in
// an error of a lost or timed-out connection got no answer; any other error is the phone's answer.
// Lives inside the session's scope, on the thread that uses the session.
class WatchedAfc final : public phone_bridge::AfcConnection {
  public:
    WatchedAfc(phone_bridge::AfcConnection& session, PhoneRequests& requests);

    std::vector<std::string> listdir(const std::string& path) override;
    phone_bridge::afc_file_info stat(const std::string& path) override;
    std::uint64_t fopen(const std::string& path, const std::string& mode = "r") override;
    phone_bridge::Bytes fread(std::uint64_t handle, std::int64_t count) override;
    void fclose(std::uint64_t handle) override;
    phone_bridge::Service service() const override { return session_.service(); }
    void close() override { session_.close(); }

  private:
    template <class Call>
    auto ask(PhoneRequests::Kind kind, Call&& call);

    phone_bridge::AfcConnection& session_;
    PhoneRequests& requests_;
};

}  // namespace ky::pull_engine
