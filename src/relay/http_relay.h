#pragma once
// The HTTP relay: every outbound request of the pages leaves through http_fetch, one fresh
// client per request, and can be stopped by id with http_cancel. The relay is generic and
// knows nothing of the services it talks to; it keeps no caller check (only app-origin
// pages reach the command channel at all).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/capture_files.h"
#include "core/json.h"
#include "relay/http_state.h"

namespace k4 {

class CommandTable;

inline constexpr std::uint64_t kHttpDefaultTimeoutMs = 3'600'000;
inline constexpr std::uint64_t kHttpMinTimeoutMs = 1'000;
// Bodies are held whole in memory in both directions; past this they are refused instead of
// exhausting it.
inline constexpr std::size_t kHttpBodyMaxBytes = std::size_t{512} << 20;

struct HttpFetchArgs {
    std::string url;
    std::optional<std::string> method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::optional<std::string> body_encoding;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::string> response_type;
    bool direct = false;
    // Every hop is resolved and refused unless its address is public (no proxy in between).
    bool public_only = false;
    std::optional<std::string> request_id;
    // The images of a JSON answer, or a downloaded image, stay in the program (see
    // keep_answer_images and keep_downloaded_image).
    bool keep_images = false;
};

// Decodes the `args` record; the error is the reason text for the frame's argument error.
std::expected<HttpFetchArgs, std::string> parse_http_fetch_args(const Json& args);

// The byte form of `http_fetch`'s body, for requests that carry images: the JSON text's length
// (4 bytes, little-endian), the JSON text {"args": {...}, "binary": [...]}, then the files' bytes
// one after another. A part {"placeholder": P, "bytes": N} is written as Base64 text where P
// stands, exactly once, in the args' text body (a service's JSON wants its images so); a single
// part {"body": true, "bytes": N} is the whole body as it goes (a form the page put together). The page
// sends bytes and never makes tens of megabytes of JSON text of them, nor does the program parse
// that text again. A part {"placeholder": P, "capture": ID} in place of bytes is a capture the
// Photoshop link keeps (`captures`), written at P the same way; one no longer kept fails with
// `kCaptureGone`.
std::expected<HttpFetchArgs, std::string> http_fetch_args_from_bytes(std::string_view body,
                                                                     const CaptureFiles* captures = nullptr);

// The scheme (in lower case) and host of a fetch's target as the relay reads them; nothing when
// it is no absolute address.
struct RelayTarget {
    std::string scheme, host;
};
std::optional<RelayTarget> parse_relay_target(const std::string& url);

// "post" → "POST"; anything but PUT, DELETE, POST and HEAD after upper-casing → "GET".
std::string http_method_to_send(std::optional<std::string_view> method);
std::uint64_t http_time_limit_ms(std::optional<std::uint64_t> timeout_ms);

// The relay's lenient Base64 reader: the first "=" ends the input, leftover bits are dropped,
// padding and length are not checked; any other character outside the alphabet refuses.
std::optional<std::string> relay_base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// The images of an image service's JSON answer, kept in the program instead of going into the
// page as megabytes of Base64 inside the relayed text: each string of Base64 under a key the
// services put their images at ("data" of an inlineData, "b64_json", "image_base64"), of at
// least `min_chars` characters, is decoded and kept (`files.keep`, role "answer"), and the
// text names it by a placeholder where the string stood. The page takes the file by its id as
// bytes, and the colour step reads it by id; the same text twice is kept once. Anything that is
// no plain Base64 (a data address, escapes other than "\/") stays in the text as it came.
struct KeptAnswerImage {
    std::string placeholder, id;
    std::size_t bytes = 0;
    // A PNG file: the colour step's file form can take it by id.
    bool png = false;
};
inline constexpr std::size_t kAnswerImageMinChars = 32768;
inline constexpr std::string_view kKeptImagePrefix = "k4-kept:";
inline constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
std::string keep_answer_images(std::string text, const CaptureFiles& files, std::vector<KeptAnswerImage>& kept,
                               std::size_t min_chars = kAnswerImageMinChars);

// A file that starts as a PNG, JPEG, GIF or WebP does; what else a server sends (an error
// page under a 200, an empty body) is no image, whatever its Content-Type says.
bool is_image_file(std::string_view bytes);
// An image a service's answer pointed to by address, downloaded with `responseType` "base64"
// and `keepImages`: its bytes are kept as they came (role "answer") instead of going into the
// page as Base64, and the reply's body is the placeholder its `keptImages` lists. Nothing for
// bytes that are no image or that cannot be kept; `bytes` is then left as it was.
std::optional<KeptAnswerImage> keep_downloaded_image(std::string& bytes, const CaptureFiles& files);

struct RelayOptions {
    // Trust anchors in place of the system store (tests with their own authority).
    std::string ca_file;
    // Runs after the body was read, before the late-cancel check.
    std::function<void()> after_body;
    // A loopback port that a test host treats as public for public-only requests.
    std::uint16_t public_port = 0;
    // Where a request with `keepImages` keeps its answer's images; none: they stay in the text.
    const CaptureFiles* files = nullptr;
};

// Text that starts the failure of a public-only request sent to a non-public address.
inline constexpr std::string_view kRelayBlocked = "WEB_URL_BLOCKED";

// True for an address a public-only request may connect to (IPv4-mapped IPv6 is read as IPv4);
// a loopback address counts only on `public_port` (non-zero).
bool relay_address_is_public(const void* sockaddr, std::size_t len, std::uint16_t public_port = 0);

// A loopback port that a test host registers as public; the program registers none.
struct RelayPublicPort {
    std::uint16_t port = 0;
};

// Trust anchors that a test host registers as a service for http_fetch in place of the system
// store; the program registers none.
struct RelayTrust {
    std::string ca_file;
};

// Runs one relayed request: the HttpFetchReply, or the labelled failure text.
std::expected<Json, std::string> run_http_fetch(HttpState& state, const HttpFetchArgs& args,
                                                const RelayOptions& options = {});
// Marks the id and fires the handle of the request live under it, if any.
void cancel_http_request(HttpState& state, const std::string& request_id);

void register_relay_commands(CommandTable& table);

}  // namespace k4
