// The update feed as any server on the way may serve it (the manifest is not signed): its
// JSON, its version text against the running one, and the package entry for this platform.
// A manifest is used, refused with a reason, or read as no update; a release handed on always
// names its package and signature, and every text it carries can be written into a reply.
//
// Input: the running version on the first line, the manifest after it.
#include <string>

#include "core/json.h"
#include "fuzz_check.h"
#include "services/app_update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4;
    std::string_view in = fuzz::as_text(data, size);
    auto nl = in.find('\n');
    std::string_view current = in.substr(0, nl);
    std::string_view manifest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    (void)parse_version_triplet(current);
    auto read = read_update_manifest(manifest, current);
    if (!read) {
        K4_FUZZ_CHECK(!read.error().empty());
        return 0;
    }
    if (!*read) return 0;
    const UpdateRelease& rel = **read;
    K4_FUZZ_CHECK(!rel.url.empty() && !rel.signature.empty());
    (void)parse_version_triplet(rel.version);
    (void)update_candidates(rel);
    (void)dump_json(Json{{"version", rel.version}, {"notes", rel.notes}, {"date", rel.pub_date}, {"raw", rel.raw}});
    return 0;
}
