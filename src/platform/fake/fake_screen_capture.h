/*
 * Answers screen reads from a function instead of a display. Rectangle reads and single pixels
 * both test `on_screen` and then ask `paint`, so they agree on a position's colour, while window
 * pictures come from a map the test fills. The overrides take the one mutex; the switches and
 * lists are public so that a test can set them up directly.
 */
#pragma once
// A synthetic screen for tests: the desktop spans `bounds`, each pixel's colour comes from
// `paint` (a pattern that tells every position apart unless replaced), and every read is
// recorded so that a test can see exactly which rectangle was asked for.
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/screen_capture.h"

namespace k4::platform {

struct ScreenRect {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;
};

class FakeScreenCapture : public ScreenCapture {
public:
    std::optional<ScreenImage> read(int x, int y, unsigned width, unsigned height) override {
        std::lock_guard l(m);
        // Recorded before `fail_reads` is looked at, so a refused read is still in the snapshot.
        reads.push_back({x, y, width, height});
        if (fail_reads) return std::nullopt;
        ScreenImage img;
        img.width = width;
        img.height = height;
        // Zero-filled, so positions off the desktop stay black. The fourth byte stays 0 on painted
        // pixels too.
        img.bgra.assign(std::size_t(width) * height * 4, '\0');
        for (unsigned r = 0; r < height; ++r)
            for (unsigned c = 0; c < width; ++c) {
                int px = x + int(c), py = y + int(r);
                if (!on_screen(px, py)) continue;
                // `paint` runs with `m` held; a replacement that calls a locking method of this
                // object would deadlock.
                auto rgb = paint(px, py);
                char* p = img.bgra.data() + (std::size_t(r) * width + c) * 4;
                p[0] = char(rgb[2]);
                p[1] = char(rgb[1]);
                p[2] = char(rgb[0]);
            }
        return img;
    }
    std::optional<std::array<std::uint8_t, 3>> pixel(int x, int y) override {
        std::lock_guard l(m);
        if (fail_reads || !on_screen(x, y)) return std::nullopt;
        return paint(x, y);
    }
    void flush() override {
        std::lock_guard l(m);
        ++flushes;
    }
    void set_excluded(std::uint64_t window, bool on) override {
        std::lock_guard l(m);
        exclusions.push_back({window, on});
        if (on) excluded.insert(window);
        else excluded.erase(window);
    }
    std::optional<WindowPicture> window_picture(std::uint64_t window) override {
        std::lock_guard l(m);
        auto it = pictures.find(window);
        if (it == pictures.end()) return std::nullopt;
        return it->second;
    }

    // Right and bottom edges are exclusive: with the default bounds x = 1919 is on screen and 1920
    // is not. Takes no lock, as its callers hold `m`.
    bool on_screen(int x, int y) const {
        for (auto& b : bounds)
            if (x >= b.x && y >= b.y && x < b.x + int(b.width) && y < b.y + int(b.height)) return true;
        return false;
    }
    // (300, 520) gives {44, 8, 18}: the low bytes, then 1 * 16 + 2. Positions stay distinct while
    // both coordinates are within 0..4095.
    static std::array<std::uint8_t, 3> pattern(int x, int y) {
        return {std::uint8_t(x), std::uint8_t(y), std::uint8_t((x >> 8) * 16 + (y >> 8))};
    }
    std::vector<ScreenRect> reads_snapshot() {
        std::lock_guard l(m);
        return reads;
    }

    std::mutex m;
    std::vector<ScreenRect> bounds{{0, 0, 1920, 1200}};
    std::function<std::array<std::uint8_t, 3>(int, int)> paint = pattern;
    std::vector<ScreenRect> reads;
    int flushes = 0;
    std::set<std::uint64_t> excluded;
    std::vector<std::pair<std::uint64_t, bool>> exclusions;  // every change, in order
    std::map<std::uint64_t, WindowPicture> pictures;
    bool fail_reads = false;
};

}  // namespace k4::platform
