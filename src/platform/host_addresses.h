#pragma once
// Names and address literals turned into raw IP addresses, so callers can decide where a
// connection may go before it is made (and pin it there).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace k4::platform {

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4
    std::string text;                      // numeric form, e.g. "93.184.216.34" or "2001:db8::1"
};

// An IPv4 or IPv6 literal (without brackets); none when `text` is not one.
std::optional<IpAddress> parse_ip_literal(const std::string& text);
// Every address the resolver gives for `host` (none: the name does not resolve).
std::optional<std::vector<IpAddress>> resolve_host(const std::string& host);

}  // namespace k4::platform
