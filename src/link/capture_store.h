#pragma once
// The PNG files the bridge made of a raw capture, kept in the program for the run that asked
// for them: the page's record names them by id and size, and megabytes of pixels never cross
// into the web view as text. The page reads a file as bytes where it needs the pixels itself,
// and the relay and the colour step read it by id, so a run's batches and retries send the
// same capture without the page handing it back. The page releases a run's files when the run
// no longer needs them; files a page never releases (it reloaded, it crashed) go when newer
// captures need the room.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture_files.h"
#include "core/guarded.h"

namespace k4 {

// Eight runs in flight hold at most two files each, for as long as they run; the rest is room
// for pages that never release theirs. The bytes bound is what the program may hold for those.
inline constexpr std::size_t kCapturesKept = 48;
inline constexpr std::size_t kCaptureBytesKept = std::size_t{768} << 20;
// A colour job's files wait in a store of their own: a run's base and turned-back answer exist
// nowhere else until the run's folder has them, so the captures of other runs must not push
// them out. The page lets each go once written; the bounds are for pages that never do.
inline constexpr std::size_t kResultsKept = 256;
inline constexpr std::size_t kResultBytesKept = std::size_t{1024} << 20;

class CaptureStore {
public:
    CaptureStore(std::size_t max_files = kCapturesKept, std::size_t max_bytes = kCaptureBytesKept)
        : max_files_(max_files), max_bytes_(max_bytes) {}

    // Keeps `png` as "<request id>/<role>" and gives that id back. The oldest files go first
    // when the bounds are passed, never the one just kept.
    std::string put(std::string_view request_id, std::string_view role, std::string png);
    // The file, which stays kept; null when it was released or pushed out. The bytes are
    // shared, so a reader never holds the store's lock while it copies or encodes them.
    CaptureFile read(std::string_view id) const;
    // Lets the files go; how many of them were still kept.
    std::size_t release(const std::vector<std::string>& ids);

    bool holds(std::string_view id) const;
    std::size_t files() const;
    std::size_t bytes() const;

private:
    struct File {
        std::string id;
        CaptureFile png;
    };
    struct Files {
        std::deque<File> list;
        std::size_t bytes = 0;
    };
    std::size_t max_files_, max_bytes_;
    mutable Guarded<Files> files_;
};

}  // namespace k4
