// The colour-match request as it arrives: a "meta" header of any bytes (or none) and a body
// of any length. Either one of the command's refusals, or a job whose two images fill the
// body exactly; sizes whose products overflow are refused, never wrapped.
//
// Input: the header up to the first newline (a first byte 0x00 means no header at all), the
// body after it.
#include <optional>
#include <string>

#include "color/color_wire.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace k4::color_native;
    std::string_view in = k4::fuzz::as_text(data, size);
    std::optional<std::string> header;
    if (!in.empty() && in[0] == '\0') {
        in.remove_prefix(1);
    } else {
        auto nl = in.find('\n');
        header = std::string(in.substr(0, nl));
        in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    }
    const std::size_t body_length = in.size();

    auto meta = parse_meta_header(header);
    if (!meta) {
        K4_FUZZ_CHECK(meta.error() == kNotBinary || meta.error().starts_with(kNotJson));
        return 0;
    }
    // The same header with a body of every size the image count could be mistaken for.
    for (std::size_t length : {body_length, body_length * 2, body_length / 2, std::size_t(-1), std::size_t(-8)}) {
        auto spec = read_job_spec(*meta, length);
        if (!spec) {
            K4_FUZZ_CHECK(!spec.error().empty());
            continue;
        }
        K4_FUZZ_CHECK(spec->width > 0 && spec->height > 0);
        unsigned __int128 pixels = static_cast<unsigned __int128>(spec->width) * spec->height;
        K4_FUZZ_CHECK(pixels * 4 == spec->image_bytes);
        K4_FUZZ_CHECK(static_cast<unsigned __int128>(spec->image_bytes) * 2 == length);
    }
    return 0;
}
