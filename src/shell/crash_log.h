#pragma once
// The crash log: an "unclean" record when the last run did not end cleanly, a "panic" record
// when a back-end thread fails, a "native" record for a fatal signal; each with a fixed
// header and the last log lines. A running marker, written at start and deleted at a clean
// exit, tells the next start how the last run ended.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/panic.h"
#include "core/result.h"

namespace k4::crash_log {

// The folder is fixed at its first use for the life of the process.
std::filesystem::path crash_log_dir();
std::filesystem::path running_marker();
void clear_running_marker();

// Version and executable shown in record headers (set once at start).
void set_version(std::string version);

std::string crash_record_header(std::string_view title);
// "<kind>-<stamp>-<pid>.txt"; a name already taken within the same second gets "-2", "-3"…
Result<std::filesystem::path> write_crash_record(std::string_view kind, std::string_view text);

std::string marker_text(std::uint32_t pid, std::uint64_t start_unix_ms);
std::string unclean_record_text(std::string_view previous_marker);
std::string panic_record_text(const PanicInfo& info, std::string_view thread, std::string_view stack);

// Installed as the process-wide panic hook and the fatal-signal handler.
void panic_hook(const PanicInfo& info);
void install_native_crash_report();

// The start-up steps in their order: read the old marker (unclean record), create the folder,
// write the new marker, install the hooks, keep the 30 newest ".txt" files, log the start line.
void start(std::uint64_t now_ms);
// Keeps the `keep` newest entries with the extension "txt" (exact case).
void prune_crash_dir(const std::filesystem::path& dir, std::size_t keep);

// "native" or "panic" from K4_CRASHLOG_SELFTEST starts the self test thread.
void maybe_start_self_test();

}  // namespace k4::crash_log
