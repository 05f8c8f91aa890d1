// An image service's answer of any bytes, as the relay reads it for the images it keeps: the
// text that comes back is the answer with each kept image's string replaced by its placeholder,
// so a JSON answer stays JSON, nothing kept leaves the text as it came, and every kept file is
// named once in the text with the size it has.
//
// Input: the answer's text (images count from 4 characters on, so that short inputs reach them).
#include <map>
#include <string>

#include "core/json.h"
#include "fuzz_check.h"
#include "relay/http_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    const std::string in(fuzz::as_text(data, size));
    std::map<std::string, std::string, std::less<>> files;
    CaptureFiles store{nullptr, [&](std::string_view role, std::string png) {
                           std::string id = "result-" + std::to_string(files.size() + 1) + "/" + std::string(role);
                           files[id] = std::move(png);
                           return id;
                       }};
    std::vector<KeptAnswerImage> kept;
    const std::string out = keep_answer_images(in, store, kept, 4);
    K4_FUZZ_CHECK(kept.size() == files.size());
    if (kept.empty()) K4_FUZZ_CHECK(out == in);
    for (const auto& k : kept) {
        K4_FUZZ_CHECK(k.placeholder == std::string(kKeptImagePrefix) + k.id);
        K4_FUZZ_CHECK(out.find(k.placeholder) != std::string::npos);
        K4_FUZZ_CHECK(files.count(k.id) && files[k.id].size() == k.bytes && k.bytes > 0);
    }
    const bool was_json = !Json::parse(in.begin(), in.end(), nullptr, false).is_discarded();
    if (was_json) K4_FUZZ_CHECK(!Json::parse(out.begin(), out.end(), nullptr, false).is_discarded());
    return 0;
}
