#pragma once
// The updater's own HTTP GET over libcurl: feed probes, the manifest and package downloads.
// Only http and https, at most 5 redirects, the proxy from the environment.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace k4 {

struct UpdateGet {
    std::string accept;
    std::chrono::milliseconds limit{20'000};  // the whole request
    std::size_t max_body = std::size_t{1} << 20;
    // Called for every chunk with the announced length of the answer (absent when it gives
    // none or gives no valid number); false ends the transfer.
    std::function<bool(std::string_view chunk, std::optional<std::uint64_t> total)> on_chunk;
};

struct UpdateAnswer {
    long status = 0;
    std::string body;  // empty when `on_chunk` took the chunks
    std::optional<std::uint64_t> length;
};

// A failure is the client's error description. A body past `max_body` (or past its own
// announced length) fails the request instead of filling memory.
std::expected<UpdateAnswer, std::string> update_http_get(const std::string& url, const UpdateGet& options);

// An absolute http or https address with a host.
bool is_update_address(std::string_view url);

}  // namespace k4
