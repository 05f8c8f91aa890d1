#include "core/clock.h"

#include <chrono>
#include <fmt/format.h>

#include "platform/os.h"

namespace k4 {

std::uint64_t now_unix_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t monotonic_ms() {
    auto d = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

CivilTime civil_from_unix_ms(std::int64_t unix_ms, long offset_seconds) {
    std::int64_t ms = unix_ms + static_cast<std::int64_t>(offset_seconds) * 1000;
    std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    int millis = static_cast<int>(ms - secs * 1000);
    std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    std::int64_t rem = secs - days * 86400;
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    return CivilTime{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
                     static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60),
                     static_cast<int>(rem % 60), millis};
}

CivilTime local_time(std::uint64_t unix_ms) {
    long off = platform::utc_offset_seconds(static_cast<std::int64_t>(unix_ms / 1000));
    return civil_from_unix_ms(static_cast<std::int64_t>(unix_ms), off);
}

std::string rfc3339_local(std::uint64_t unix_ms) {
    long off = platform::utc_offset_seconds(static_cast<std::int64_t>(unix_ms / 1000));
    CivilTime t = civil_from_unix_ms(static_cast<std::int64_t>(unix_ms), off);
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", t.year, t.month, t.day,
                       t.hour, t.minute, t.second, t.millisecond, sign, a / 3600, a % 3600 / 60);
}

std::string rfc3339_utc(std::uint64_t unix_ms) {
    CivilTime t = civil_from_unix_ms(static_cast<std::int64_t>(unix_ms), 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.year, t.month, t.day, t.hour,
                       t.minute, t.second, t.millisecond);
}

std::string local_day(std::uint64_t unix_ms) {
    CivilTime t = local_time(unix_ms);
    return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

std::string local_datetime(std::uint64_t unix_ms, bool millis) {
    CivilTime t = local_time(unix_ms);
    if (millis)
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", t.year, t.month, t.day, t.hour,
                           t.minute, t.second, t.millisecond);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute,
                       t.second);
}

std::string local_stamp(std::uint64_t unix_ms) {
    CivilTime t = local_time(unix_ms);
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string local_clock_ms(std::uint64_t unix_ms) {
    CivilTime t = local_time(unix_ms);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", t.hour, t.minute, t.second, t.millisecond);
}

}  // namespace k4
