// The workspace pages the agent writes, served with fresh nonces: the placeholder pass over
// any HTML. Whatever the page, a nonce placeholder in the result stands only as the value of
// a nonce attribute the pass put there (one the page wrote itself would become a real
// nonce), and the pass adds nothing else: without those attributes the result is no longer
// than the page.
//
// Input: the HTML.
#include <string>

#include "agent/ui_asset_resolver.h"
#include "fuzz_check.h"
#include "shell/assets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    std::string_view html = fuzz::as_text(data, size);
    std::string out = add_nonce_placeholders(html);
    std::string bare = out;
    for (std::string_view token : {kScriptNoncePlaceholder, kStyleNoncePlaceholder}) {
        const std::string attribute = " nonce=\"" + std::string(token) + "\"";
        for (std::size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + token.size()))
            K4_FUZZ_CHECK(at >= 8 && out.compare(at - 8, attribute.size(), attribute) == 0);
        for (std::size_t at; (at = bare.find(attribute)) != std::string::npos;) bare.erase(at, attribute.size());
    }
    K4_FUZZ_CHECK(bare.size() <= html.size());
    return 0;
}
