#pragma once
// Fatal signals in place of the native exception filter: handlers run on an alternate stack
// (a stack overflow still gets its record), may only use async-signal-safe calls, and the
// signal is raised again afterwards so the process ends as it would have.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace k4::platform {

struct NativeFault {
    int signal = 0;
    const char* signal_name = "";
    std::uint32_t code = 0;          // the Windows-style exception code the records use
    std::uintptr_t address = 0;      // instruction address
    bool has_data_address = false;   // memory faults carry the faulting data address
    std::uintptr_t data_address = 0;
    int operation = 0;               // 0 read, 1 write, 8 execute
};

using NativeFaultHandler = void (*)(const NativeFault&);

void install_fatal_signal_handlers(NativeFaultHandler handler);

// Async-signal-safe pieces for the handler.
int create_record_file(const char* path);   // O_CREAT|O_EXCL; -1 when taken or failed
void write_fd(int fd, const char* data, std::size_t n);
inline void write_fd(int fd, std::string_view s) { write_fd(fd, s.data(), s.size()); }
void close_fd(int fd);
void write_backtrace_fd(int fd);
// The loaded object containing the address (best effort) and its base.
bool module_for_address(std::uintptr_t address, const char** path, std::uintptr_t* base);
std::int64_t signal_safe_unix_ms();

// Outside signals: the calling thread's stack, one frame per line.
std::vector<std::string> capture_stack();

}  // namespace k4::platform
