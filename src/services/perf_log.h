#pragma once
// The performance log: an append-only journal of slow moments, one JSON object per line and
// one file per local day in "perf-log". Every writer goes through perf_log_append_line.
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace k4 {

class CommandTable;

inline constexpr std::size_t kPerfLineMax = 65536;
inline constexpr std::uintmax_t kPerfDayCap = 8 * 1024 * 1024;
inline constexpr std::size_t kPerfKeepOlderDays = 13;

std::filesystem::path perf_log_dir();
// Writes into `dir` (tests use their own folder); the day is the local date of `now_ms`.
Status perf_log_append_line_in(const std::filesystem::path& dir, std::string_view line, std::uint64_t now_ms);
Status perf_log_append_line(std::string_view line);

void register_perf_log_commands(CommandTable& table);

}  // namespace k4
