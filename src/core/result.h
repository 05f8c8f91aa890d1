#pragma once
#include <expected>
#include <string>

namespace k4 {

// Errors are values. Most failures the system reports are a code or a Chinese sentence,
// so the plain form carries text.
template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace k4
