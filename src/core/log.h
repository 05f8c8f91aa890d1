#pragma once
#include <string>
#include <string_view>

namespace k4 {

// The process-wide ring of the last 300 log lines that crash records quote. Writes nothing to
// any output.
constexpr std::size_t kLogRingCapacity = 300;
constexpr std::size_t kLogLineMaxChars = 600;

void log_line(std::string_view message);
// Oldest first, joined by "\n"; the busy text when the ring's lock is held (never blocks).
std::string recent_log_lines();
// "<message cut to 600 Unicode scalar values>" with "…" appended when cut.
std::string cut_log_text(std::string_view message);
// Test hook: empties the ring.
void clear_log_ring();
// Copies the ring into a fixed buffer without allocating; for the fatal-signal path. Returns
// the bytes written, or (size_t)-1 when the lock was busy.
std::size_t copy_recent_log_lines(char* out, std::size_t cap);

// Standard output and standard error, one whole line each (a line end is added).
void print_out(std::string_view line);
void print_err(std::string_view line);

}  // namespace k4
