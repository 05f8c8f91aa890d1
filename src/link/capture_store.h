#pragma once
// The PNG files the bridge made of a raw capture, kept in the program until the page takes
// them: the page's record names them by id and size, and megabytes of pixels never cross into
// the web view as text. Each file is handed out once; one the page never comes for (its run
// cancelled, the page reloaded) goes when newer captures need the room.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.h"

namespace k4 {

// Eight runs in flight hold at most two files each; the rest is room for pages that are slow
// to take theirs. The bytes bound is what the program may hold for pages that never come.
inline constexpr std::size_t kCapturesKept = 48;
inline constexpr std::size_t kCaptureBytesKept = std::size_t{768} << 20;

class CaptureStore {
public:
    CaptureStore(std::size_t max_files = kCapturesKept, std::size_t max_bytes = kCaptureBytesKept)
        : max_files_(max_files), max_bytes_(max_bytes) {}

    // Keeps `png` as "<request id>/<role>" and gives that id back. The oldest files go first
    // when the bounds are passed, never the one just kept.
    std::string put(std::string_view request_id, std::string_view role, std::string png);
    // The file, which leaves the store; nothing when it was taken or pushed out.
    std::optional<std::string> take(std::string_view id);

    bool holds(std::string_view id) const;
    std::size_t files() const;
    std::size_t bytes() const;

private:
    struct File {
        std::string id;
        std::string png;
    };
    struct Files {
        std::deque<File> list;
        std::size_t bytes = 0;
    };
    std::size_t max_files_, max_bytes_;
    mutable Guarded<Files> files_;
};

}  // namespace k4
