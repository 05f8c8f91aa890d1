// The scanner that forwards plug-in results without building the value must agree with the
// JSON library on every text: it accepts what the library accepts and writes what the
// library would write after parsing. Two intended differences, where the scanner refuses and
// the bridge takes the library's own path (so the page still gets the library's text):
// - nesting deeper than the bridge's limit, which the library would parse;
// - a NUL byte after the document: the library takes a NUL for the end of the input and
//   ignores whatever follows it; the scanner does not vouch for such a text, and the bridge's
//   path may refuse it for what follows the NUL (nesting past its limit there).
#include <string>
#include <vector>

#include "core/json.h"
#include "fuzz_check.h"
#include "link/bridge_server.h"
#include "link/json_passthrough.h"

namespace {

// Depth of the deepest container, counting the outermost as 1 (without recursion: the
// library accepts any depth).
std::size_t nesting(const k4::Json& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const k4::Json*, std::size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
        auto [v, d] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, d + 1);
        for (const auto& child : *v) todo.emplace_back(&child, d + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    const std::string_view text = fuzz::as_text(data, size);
    JsonPassthrough doc;
    const bool scanned = doc.scan(text, kMaxJsonDepth);

    Json parsed;
    bool library_ok = true;
    try {
        parsed = Json::parse(text.begin(), text.end());
    } catch (const Json::exception&) {
        library_ok = false;
    }

    if (!library_ok) {
        K4_FUZZ_CHECK(!scanned);
        return 0;
    }
    if (!scanned) {
        K4_FUZZ_CHECK(nesting(parsed) > kMaxJsonDepth || text.find('\0') != std::string_view::npos);
        if (nesting(parsed) <= kMaxJsonDepth) {
            // After a NUL the bridge may refuse too: its own limits count the whole body,
            // including what follows the NUL, which the library never reads.
            auto forwarded = canonical_bridge_json_body(std::string(text));
            if (forwarded) K4_FUZZ_CHECK(*forwarded == dump_json(parsed));
            else K4_FUZZ_CHECK(text.find('\0') != std::string_view::npos);
        }
        return 0;
    }
    const std::string expected = dump_json(parsed);
    const std::string written = doc.canonical() ? std::string(text) : doc.write();
    K4_FUZZ_CHECK(written == expected);
    // What the page gets through the bridge's own path is the same text, also with the stops
    // the transport gathers as the body arrives in two pieces.
    auto forwarded = canonical_bridge_json_body(std::string(text));
    K4_FUZZ_CHECK(forwarded && *forwarded == expected);
    TextStops stops;
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    stops.add(text.data(), 0, cut);
    stops.add(text.data(), cut, size);
    auto with_stops = canonical_bridge_json_body(std::string(text), &stops);
    K4_FUZZ_CHECK(with_stops && *with_stops == expected);
    return 0;
}
