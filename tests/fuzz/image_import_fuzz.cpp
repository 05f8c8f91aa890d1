// The image import's checks on bytes a web page served: format sniffing, the hand-written
// header reads (the JPEG marker walk among them) and one full decode. Anything is refused
// with the user's text or taken, and what is taken has a known format and fits the limits.
//
// Input: the image bytes.
#include <string>

#include "browser/browser_import.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4::browser;
    std::string_view bytes = k4::fuzz::as_text(data, size);
    ImageFacts sniffed = sniff_image(bytes);
    ImageFacts sized = sniffed;
    (void)read_image_size(sized, bytes);
    auto checked = check_image_bytes(bytes);
    if (!checked) {
        K4_FUZZ_CHECK(!checked.error().empty());
        return 0;
    }
    K4_FUZZ_CHECK(checked->kind == ImageKind::Png || checked->kind == ImageKind::Jpeg || checked->kind == ImageKind::Webp);
    K4_FUZZ_CHECK(checked->kind == sniffed.kind);
    K4_FUZZ_CHECK(checked->width > 0 && checked->height > 0);
    K4_FUZZ_CHECK(checked->width <= kImageMaxSide && checked->height <= kImageMaxSide);
    K4_FUZZ_CHECK(std::uint64_t{checked->width} * checked->height <= kImageMaxPixels);
    K4_FUZZ_CHECK(!mime_of(checked->kind).empty());
    return 0;
}
