#pragma once
// Runs a program by argument vector (never a shell) and waits for it, with a time limit.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace k4::platform {

// The exit status, or the reason it could not run or did not end in time (then killed).
std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace k4::platform
