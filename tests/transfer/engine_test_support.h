#pragma once
// Test doubles of the transfer engine's tests: clocks that record every wait (and run scaled down
// or purely virtual) and a scripted in-memory AFC service for exact control of what the phone says.

#include "device/phone_bridge.h"
#include "transfer/engine_clock.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ky::pull_engine::testing {

// A clock whose waits and sleeps last `factor` times their length in real time (0.01: one virtual
// second lasts 10 ms) and that records every wait and sleep it was asked for, in virtual seconds.
//
// Its time is virtual and kept per thread: a thread's clock moves on only by what that thread
// waited or slept, so a deadline such as the session's 30 s opening limit means "so many polls of
// this thread", not "so many milliseconds of a loaded machine". A busy machine that is slow to run
// the connecting thread is also slow to run the polling one, and no deadline passes early. Every
// real wait lasts at least 5 ms (or its own length if shorter), so even 0.025 s polls at 0.005 give
// a 30 s deadline six real seconds. Waits that end early on their event move the thread on by the
// scaled real time they took.
class ScaledClock final : public EngineClock {
public:
    explicit ScaledClock(double factor) : factor_(factor) {}
    double monotonic() const override {
        std::lock_guard lock(mutex_);
        const auto it = now_.find(std::this_thread::get_id());
        return it == now_.end() ? 0.0 : it->second;
    }
    void sleep(double seconds) const override {
        record(seconds);
        real_clock()->sleep(real_length(seconds));
        advance(seconds);
    }
    bool wait(const Event& event, double seconds) const override {
        record(seconds);
        const auto start = std::chrono::steady_clock::now();
        const bool set = event.wait(real_length(seconds));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        advance(set ? std::min(seconds, took / factor_) : seconds);
        return set;
    }
    // The waits and sleeps longer than `at_least` seconds (polls are left out by the caller's choice).
    std::vector<double> waits(double at_least = 0.0) const {
        std::lock_guard lock(mutex_);
        std::vector<double> result;
        for (double w : waits_) {
            if (w >= at_least) result.push_back(w);
        }
        return result;
    }

private:
    static constexpr double MIN_REAL_WAIT = 0.005;
    double real_length(double seconds) const {
        return seconds <= 0 ? 0.0 : std::max(seconds * factor_, std::min(seconds, MIN_REAL_WAIT));
    }
    void record(double seconds) const {
        std::lock_guard lock(mutex_);
        waits_.push_back(seconds);
    }
    void advance(double seconds) const {
        std::lock_guard lock(mutex_);
        now_[std::this_thread::get_id()] += seconds;
    }
    double factor_;
    mutable std::mutex mutex_;
    mutable std::vector<double> waits_;
    mutable std::map<std::thread::id, double> now_;
};

// `count` bytes of a fixed pseudo-random pattern: file contents that no slip of a chunk can fake.
inline std::string random_bytes(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

// A purely virtual clock for single-threaded code: waits return at once (with the event's state)
// and move the time on by what was asked; advance() moves it on without a wait.
class ManualClock final : public EngineClock {
public:
    double monotonic() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep(double seconds) const override { pass(seconds); }
    bool wait(const Event& event, double seconds) const override {
        if (event.is_set()) {
            record(seconds);
            return true;
        }
        pass(seconds);
        return event.is_set();
    }
    void advance(double seconds) const {
        std::lock_guard lock(mutex_);
        now_ += seconds;
    }
    std::vector<double> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    void record(double seconds) const {
        std::lock_guard lock(mutex_);
        waits_.push_back(seconds);
    }
    void pass(double seconds) const {
        record(seconds);
        advance(seconds);
    }
    mutable std::mutex mutex_;
    mutable double now_ = 1000.0;
    mutable std::vector<double> waits_;
};

// A socket that only counts how often it was shut down.
class CountingSocket final : public phone_bridge::ServiceSocket {
public:
    void settimeout(std::optional<double> seconds) override { timeout = seconds; }
    void shutdown(int) override { ++shutdowns; }
    std::optional<double> timeout;
    int shutdowns = 0;
};

// An AFC service whose answers a test scripts exactly. By default `stat` reports the file's data
// size and times, and `fread` hands out the data in order.
class ScriptedAfc final : public phone_bridge::AfcConnection {
public:
    struct File {
        std::string data;
        std::int64_t mtime_ns = 1'700'000'000'000'000'000;
        std::int64_t birthtime_ns = 0;
    };
    std::map<std::string, File> files;
    // Replace the default answers; the argument counts the calls of that operation from 0.
    std::function<phone_bridge::afc_file_info(const std::string& path, int call)> on_stat;
    std::function<phone_bridge::Bytes(std::int64_t count, int call)> on_read;
    std::function<void()> on_fclose;

    std::vector<std::int64_t> read_sizes;
    int stats = 0, opens = 0, closes = 0;
    std::shared_ptr<CountingSocket> socket = std::make_shared<CountingSocket>();

    phone_bridge::afc_file_info default_stat(const std::string& path) const {
        const File& file = files.at(path);
        phone_bridge::afc_file_info info;
        info.numbers["st_size"] = static_cast<std::int64_t>(file.data.size());
        if (file.mtime_ns) info.numbers["st_mtime"] = file.mtime_ns;
        if (file.birthtime_ns) info.numbers["st_birthtime"] = file.birthtime_ns;
        info.text["st_ifmt"] = "S_IFREG";
        return info;
    }

    std::vector<std::string> listdir(const std::string&) override { return {}; }
    phone_bridge::afc_file_info stat(const std::string& path) override {
        const int call = stats++;
        return on_stat ? on_stat(path, call) : default_stat(path);
    }
    std::uint64_t fopen(const std::string& path, const std::string&) override {
        ++opens;
        current_ = files.at(path).data;
        offset_ = 0;
        return 7;
    }
    phone_bridge::Bytes fread(std::uint64_t, std::int64_t count) override {
        read_sizes.push_back(count);
        if (on_read) return on_read(count, static_cast<int>(read_sizes.size()) - 1);
        const size_t n = std::min<size_t>(static_cast<size_t>(count), current_.size() - offset_);
        phone_bridge::Bytes out(current_.begin() + static_cast<std::ptrdiff_t>(offset_),
                                current_.begin() + static_cast<std::ptrdiff_t>(offset_ + n));
        offset_ += n;
        return out;
    }
    void fclose(std::uint64_t) override {
        ++closes;
        if (on_fclose) on_fclose();
    }
    phone_bridge::Service service() const override { return {socket}; }
    void close() override {}

private:
    std::string current_;
    size_t offset_ = 0;
};

}  // namespace ky::pull_engine::testing
