#pragma once
// A per-user wake-up signal between processes that behaves like an auto-reset event: a Unix
// datagram socket bound at a path. Any number of signals sent before the receiver next wakes merge
// into one wake-up; signals sent while it handles a wake-up give exactly one more.

#include <filesystem>
#include <optional>

#include "core/unique_fd.h"

namespace ky::platform {

// The receiving end, bound by the process that owns the name.
class ShowReceiver {
  public:
    // Binds a datagram socket at `path`, first removing a socket left there by an ended process
    // (the caller holds the name's lock, so no live owner can be using it). None when the socket
    // cannot be made or bound. Never throws.
    static std::optional<ShowReceiver> bind(const std::filesystem::path& path);

    // Blocks until at least one signal has arrived, then takes every signal already waiting, so
    // that they count as one. Throws OsError when receiving fails for any reason but an interrupt.
    void wait();

    int fd() const noexcept { return fd_.get(); }

  private:
    explicit ShowReceiver(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// The sending end, used by a later process to wake the owner.
class ShowSender {
  public:
    // None when no socket can be made. Never throws.
    static std::optional<ShowSender> open(const std::filesystem::path& path);

    // Sends one signal without waiting; a signal nobody receives is lost. Returns 0 when it was
    // sent, else the errno of the failure: ENOENT when nothing is bound at the path, ECONNREFUSED
    // when a socket left by an ended process lies there.
    int signal() const noexcept;

  private:
    ShowSender(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::filesystem::path path_;
};

}  // namespace ky::platform
