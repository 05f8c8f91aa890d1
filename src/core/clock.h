#pragma once
#include <cstdint>
#include <string>

namespace k4 {

// Unix milliseconds from the system clock; 0 when the clock reads before 1970.
std::uint64_t now_unix_ms();
// Monotonic milliseconds, for durations only.
std::uint64_t monotonic_ms();

struct CivilTime {
    int year, month, day, hour, minute, second, millisecond;
};
// Pure arithmetic, no library state: safe inside a crash handler once the offset is known.
CivilTime civil_from_unix_ms(std::int64_t unix_ms, long offset_seconds);

// Local time of the machine.
CivilTime local_time(std::uint64_t unix_ms);
// "2026-10-27T14:03:05.123+08:00" — bridge and cache records.
std::string rfc3339_local(std::uint64_t unix_ms);
// "2026-10-27T06:03:05.123Z"
std::string rfc3339_utc(std::uint64_t unix_ms);
// "%Y-%m-%d" in local time — names of day files.
std::string local_day(std::uint64_t unix_ms);
// "%Y-%m-%d %H:%M:%S", with ".mmm" appended when `millis`.
std::string local_datetime(std::uint64_t unix_ms, bool millis);
// "%Y%m%d-%H%M%S"
std::string local_stamp(std::uint64_t unix_ms);
// "%H:%M:%S.mmm"
std::string local_clock_ms(std::uint64_t unix_ms);

}  // namespace k4
