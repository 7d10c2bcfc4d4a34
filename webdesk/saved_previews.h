#pragma once
// The previews of saved copies in the thumbnail folder ("saved-<N>.jpg"), which the copy and done
// screens show: never more than a fixed number of files, the oldest removed first, and those of
// earlier runs removed at start. Previews are made one at a time, so however many requests come
// in, at most one decode runs beside a transfer.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace ky::webdesk {

// How many saved previews the thumbnail folder holds at most: the done screen's fan and the copy
// screen's strip, with room for the run before.
inline constexpr std::size_t SAVED_PREVIEW_CAP = 32;

class SavedPreviews {
  public:
    using Bytes = std::vector<std::uint8_t>;

    SavedPreviews(std::filesystem::path folder, std::size_t cap = SAVED_PREVIEW_CAP);

    // Removes every saved preview in the folder, and what an interrupted write left: the ones of
    // an earlier run are never asked for again (their addresses died with it). Failures are
    // logged and skipped. Call once at start, before any preview is made.
    void remove_earlier();

    // The preview of the copy at `copy` (named by its path and its size now): the one made before,
    // or a new one of the bytes `make` answers, written safely after the oldest beyond the cap
    // went. Nothing when `make` or the write fails (the next call tries again). Throws what looking
    // at `copy` throws. Any thread; one at a time.
    std::optional<std::filesystem::path> find_or_make(const std::filesystem::path& copy,
                                                      const std::function<Bytes()>& make);

  private:
    const std::filesystem::path folder_;
    const std::size_t cap_;
    std::mutex mutex_;                        // held while one preview is made, so none is made twice at once
    std::deque<std::filesystem::path> made_;  // oldest first
};

}  // namespace ky::webdesk
