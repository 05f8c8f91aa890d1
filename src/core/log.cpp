/*
 * Keeps recent log lines in memory for crash records and writes whole lines to the standard
 * streams. log_line() stamps, cuts and appends to the ring; its two readers only try the lock,
 * because a crash can happen while a thread holds it. The streams share a separate mutex, so slow
 * output does not hold up logging.
 */
#include "core/log.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/clock.h"

namespace k4 {

namespace {
std::mutex g_ring_mutex;
std::deque<std::string> g_ring;
std::mutex g_out_mutex;

const char* kBusyText = "（出事时日志缓冲正被占着，没带上）";
}  // namespace

std::string cut_log_text(std::string_view message) {
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < message.size()) {
        // Tested before the next character is counted, so a text of exactly 600 characters stays
        // whole.
        if (chars == kLogLineMaxChars) return std::string(message.substr(0, i)) + "…";
        unsigned char c = static_cast<unsigned char>(message[i]);
        // The lead byte gives the length, so 0xE4 steps over 3 bytes; a byte that cannot lead a
        // sequence counts as one character.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i += len;
        ++chars;
    }
    return std::string(message);
}

void log_line(std::string_view message) {
    std::string line = local_clock_ms(now_unix_ms()) + " " + cut_log_text(message);
    std::lock_guard lock(g_ring_mutex);
    if (g_ring.size() >= kLogRingCapacity) g_ring.pop_front();
    g_ring.push_back(std::move(line));
}

std::string recent_log_lines() {
    std::unique_lock lock(g_ring_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return kBusyText;
    std::string out;
    for (std::size_t i = 0; i < g_ring.size(); ++i) {
        if (i) out.push_back('\n');
        out += g_ring[i];
    }
    return out;
}

std::size_t copy_recent_log_lines(char* out, std::size_t cap) {
    if (!g_ring_mutex.try_lock()) return static_cast<std::size_t>(-1);
    std::size_t n = 0;
    for (std::size_t i = 0; i < g_ring.size() && n < cap; ++i) {
        if (i && n < cap) out[n++] = '\n';
        const std::string& s = g_ring[i];
        // The last line may be cut in the middle of a character when the buffer fills, and no
        // terminating zero is written.
        std::size_t k = std::min(s.size(), cap - n);
        std::memcpy(out + n, s.data(), k);
        n += k;
    }
    g_ring_mutex.unlock();
    return n;
}

void clear_log_ring() {
    std::lock_guard lock(g_ring_mutex);
    g_ring.clear();
}

void print_out(std::string_view line) {
    std::lock_guard lock(g_out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void print_err(std::string_view line) {
    std::lock_guard lock(g_out_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace k4
