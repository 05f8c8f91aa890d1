// What a page hands the HTTP relay: the `http_fetch` record and the target address in it.
// The record is read or refused with a reason; a read one keeps within the relay's limits,
// and its target is an absolute address with a scheme and host or is refused.
//
// The byte form of the same record (its length, the JSON, the images' bytes) is read from every
// input too, and refused with a reason where it is not one.
//
// Input: the record as JSON (a text that is not JSON is taken as the target address alone).
#include <string>

#include "core/json.h"
#include "fuzz_check.h"
#include "relay/http_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    std::string_view in = fuzz::as_text(data, size);
    if (auto framed = http_fetch_args_from_bytes(in); !framed) K4_FUZZ_CHECK(!framed.error().empty());
    Json args = Json::parse(in.begin(), in.end(), nullptr, false);
    if (args.is_discarded()) {
        if (auto t = parse_relay_target(std::string(in))) (void)dump_json(Json(t->scheme));
        return 0;
    }
    auto parsed = parse_http_fetch_args(args);
    if (!parsed) {
        K4_FUZZ_CHECK(!parsed.error().empty());
        return 0;
    }
    (void)http_method_to_send(parsed->method);
    K4_FUZZ_CHECK(http_time_limit_ms(parsed->timeout_ms) > 0);
    if (auto t = parse_relay_target(parsed->url)) {
        for (char c : t->scheme) K4_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    }
    if (parsed->body && parsed->body_encoding == std::optional<std::string>("base64"))
        (void)relay_base64_decode(*parsed->body);
    return 0;
}
