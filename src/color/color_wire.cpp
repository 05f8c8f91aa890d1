/*
 * Turns a job's JSON header into a checked spec and lays out the binary reply; no colour work
 * happens here. Header text goes through parse_meta_header, then a reader for the job's form holds
 * the sizes against the body length and returns either a spec or a refusal text. Optional fields
 * that are missing or of the wrong type fall back to a default instead of failing the job. Once
 * the pixels are ready, info_block makes the JSON part and an assemble function joins it with them
 * in one string. No state is kept between calls.
 */
#include "color/color_wire.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "platform/png_codec.h"

namespace k4::color_native {

using nlohmann::json;

namespace {

bool plain_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
    return true;
}

// A non-negative JSON integer; anything else (missing, negative, fractional,
// text) reads as 0.
std::uint64_t read_size(const json& meta, const char* key) {
    auto it = meta.find(key);
    // 3.0 counts as a fraction here and gives 0, as does an integer too large for 64 bits, which
    // the parser stores as floating point. The spec readers refuse a size of 0, so a bad field
    // ends as a size error.
    if (it == meta.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

// A JSON boolean; anything else reads as true.
bool read_flag(const json& meta, const char* key) {
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_boolean()) return true;
    return it->get<bool>();
}

bool text_is(const json& meta, const char* key, std::string_view want) {
    auto it = meta.find(key);
    return it != meta.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

std::string decimal(unsigned __int128 v) {
    if (v == 0) return "0";
    // The largest 128-bit value has 39 digits, so 40 are enough. Digits come out lowest first: 48
    // is stored as '8', '4' and then reversed.
    char digits[40];
    std::size_t n = 0;
    while (v > 0) {
        digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    std::string s(digits, n);
    std::reverse(s.begin(), s.end());
    return s;
}

// The page's image store asks for its own thumbnail size and quality (a fraction, as the web
// view's encoders take it); anything else gets no thumbnail, and the store makes one.
void read_thumb(const json& meta, std::uint32_t& edge_out, int& quality_out) {
    auto edge = meta.find("thumbEdge");
    // On a refused value the output keeps what the caller's spec started with, an edge of 0. The
    // limit is tested on the 64-bit value, before the cast could cut it down to a small number.
    if (edge != meta.end() && edge->is_number_unsigned() && edge->get<std::uint64_t>() <= 4096)
        edge_out = static_cast<std::uint32_t>(edge->get<std::uint64_t>());
    auto quality = meta.find("thumbQuality");
    // 0.78 becomes 78. A tiny fraction such as 0.004 would round to 0, so it is raised to 1, the
    // bottom of the quality range.
    if (quality != meta.end() && quality->is_number() && quality->get<double>() > 0.0 && quality->get<double>() <= 1.0)
        quality_out = std::max(1, static_cast<int>(std::lround(quality->get<double>() * 100.0)));
}

}  // namespace

std::expected<json, std::string> parse_meta_header(const std::optional<std::string>& header) {
    // A missing header and one with other bytes both become empty text, on which the parser
    // throws, so they leave through the same catch as malformed JSON.
    const std::string_view text = header && plain_ascii(*header) ? std::string_view(*header) : std::string_view();
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return std::unexpected(std::string(kNotJson) + e.what());
    }
}

std::expected<ColorJobSpec, std::string> read_job_spec(const json& meta, std::size_t body_length) {
    ColorJobSpec spec;
    const bool object = meta.is_object();
    // A header that is JSON but not an object leaves both sides 0 and is refused by the zero test
    // further down.
    spec.width = object ? read_size(meta, "w") : 0;
    spec.height = object ? read_size(meta, "h") : 0;
    std::uint64_t pixels = 0;
    // The product is checked for wrapping because 2^33 by 2^33 would come out as 0 pixels. The
    // bound also keeps the multiplication by 4 for image_bytes within 64 bits.
    if (__builtin_mul_overflow(spec.width, spec.height, &pixels) || pixels >= (std::uint64_t{1} << 62))
        return std::unexpected(std::string(kBadSize));
    // Below 2^62 pixels the length of one image fits 64 bits, but that of two
    // need not: the expected body length is worked out in 128 bits so that the
    // message states it correctly.
    const unsigned __int128 expected = static_cast<unsigned __int128>(pixels) * 8u;
    // A 2 by 3 pair has 6 pixels, so the body must be exactly 48 bytes and image_bytes becomes 24.
    if (spec.width == 0 || spec.height == 0 || expected != static_cast<unsigned __int128>(body_length)) {
        return std::unexpected("图片字节数不对：" + std::to_string(spec.width) + "×" + std::to_string(spec.height) +
                               " 两张应为 " + decimal(expected) + "，实际 " + std::to_string(body_length));
    }
    spec.image_bytes = static_cast<std::size_t>(pixels * 4);
    if (object) read_options(meta, spec.options);
    return spec;
}

std::expected<PngJobSpec, std::string> read_png_job_spec(const json& meta, std::size_t body_length) {
    PngJobSpec spec;
    if (!meta.is_object()) return std::unexpected(std::string(kBadSize));
    // The options must be read before the length check, since turn_back_only() looks at them.
    read_options(meta, spec.options);
    spec.result_bytes = static_cast<std::size_t>(read_size(meta, "resultBytes"));
    // Unless the answer is the whole job, at least one byte must remain for the reference: with a
    // body of 100 bytes the answer may take 99, or all 100 when only turned back. The min keeps an
    // empty body at 0 instead of wrapping to a huge limit.
    const std::size_t most = spec.turn_back_only() ? body_length : body_length - std::min<std::size_t>(body_length, 1);
    if (spec.result_bytes == 0 || spec.result_bytes > most)
        return std::unexpected("图片字节数不对：回图 " + std::to_string(spec.result_bytes) + "，总共 " +
                               std::to_string(body_length));
    auto anti = meta.find("antiMode");
    if (anti != meta.end() && anti->is_number_unsigned() && anti->get<std::uint64_t>() <= 2)
        spec.anti_mode = static_cast<int>(anti->get<std::uint64_t>());
    auto raw = meta.find("wantRaw");
    spec.want_raw = raw != meta.end() && raw->is_boolean() && raw->get<bool>();
    auto keep = meta.find("keep");
    spec.keep = keep != meta.end() && keep->is_boolean() && keep->get<bool>();
    auto keep_answer = meta.find("keepAnswer");
    // Without "keep" this flag and keep_only stay false whatever the header says, so later code
    // need not test the combination.
    spec.keep_answer = spec.keep && keep_answer != meta.end() && keep_answer->is_boolean() && keep_answer->get<bool>();
    auto keep_only = meta.find("keepOnly");
    spec.keep_only = spec.keep && keep_only != meta.end() && keep_only->is_boolean() && keep_only->get<bool>();
    auto tolerance = meta.find("aspectTolerance");
    if (tolerance != meta.end() && tolerance->is_number() && tolerance->get<double>() >= 1.0)
        spec.aspect_tolerance = tolerance->get<double>();
    read_thumb(meta, spec.thumb_edge, spec.thumb_quality);
    return spec;
}

std::expected<EncodeJobSpec, std::string> read_encode_job_spec(const json& meta, std::size_t body_length) {
    EncodeJobSpec spec;
    if (!meta.is_object()) return std::unexpected(std::string(kBadSize));
    const std::uint64_t w = read_size(meta, "width"), h = read_size(meta, "height");
    // The sides are tested first, so the product is formed only for sides within the limit.
    if (w == 0 || h == 0 || w > platform::kPngMaxSide || h > platform::kPngMaxSide || w * h > platform::kPngMaxPixels)
        return std::unexpected(std::string(kBadSize) + "：" + std::to_string(w) + "×" + std::to_string(h));
    if (w * h * 4 != body_length)
        return std::unexpected("图片字节数不对：" + std::to_string(w) + "×" + std::to_string(h) + " 应为 " +
                               std::to_string(w * h * 4) + "，实际 " + std::to_string(body_length));
    spec.width = static_cast<std::uint32_t>(w);
    spec.height = static_cast<std::uint32_t>(h);
    // Absent means false here, the opposite of read_flag.
    const auto flag = [&](const char* key) {
        auto it = meta.find(key);
        return it != meta.end() && it->is_boolean() && it->get<bool>();
    };
    spec.keep = flag("keep");
    spec.keep_only = spec.keep && flag("keepOnly");
    spec.keep_answer = spec.keep && flag("keepAnswer");
    read_thumb(meta, spec.thumb_edge, spec.thumb_quality);
    return spec;
}

void read_options(const json& meta, color::PipelineOptions& o) {
    auto aspect = meta.find("aspectOff");
    o.aspect_off = aspect != meta.end() && aspect->is_number() ? aspect->get<double>() : 0.0;
    o.method = text_is(meta, "method", "precise")  ? color::ColorMethod::Precise
               : text_is(meta, "method", "global") ? color::ColorMethod::Global
                                                   : color::ColorMethod::Hybrid;
    // Alignment and colour are on unless switched off with a real false, so a header naming
    // neither asks for the full job and turn_back_only() is false. The "alignMode" text sets its
    // own option and does not affect that test.
    o.align = read_flag(meta, "align");
    o.align_off = text_is(meta, "alignMode", "off");
    o.color = read_flag(meta, "color");
    o.want_base = read_flag(meta, "wantBase");
}

std::expected<std::string, std::string> info_block(bool has_base, std::uint64_t ms,
                                                   const std::vector<std::string>& notes) {
    json block = {{"hasBase", has_base}, {"ms", ms}, {"notes", notes}, {"ok", true}};
    try {
        // dump() throws when a note is not valid UTF-8; the caller then gets the message as a
        // failure.
        return block.dump();
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

void write_rgba(const color::Image3& img, std::uint8_t* out) {
    const std::size_t count = img.width * img.height;
    const float* r = img.r.samples.data();
    const float* g = img.g.samples.data();
    const float* b = img.b.samples.data();
    // Each pixel writes only its own four bytes, so the ranges run in parallel without locking.
    // `out` must already have room for the whole image.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 65536), [&](const tbb::blocked_range<std::size_t>& s) {
        for (std::size_t i = s.begin(); i < s.end(); ++i) {
            out[i * 4 + 0] = color::float_to_byte(r[i]);
            out[i * 4 + 1] = color::float_to_byte(g[i]);
            out[i * 4 + 2] = color::float_to_byte(b[i]);
            out[i * 4 + 3] = 255;
        }
    });
}

namespace {

// The reply frame: the JSON block's length (4 bytes, little-endian), the block, the result's
// RGBA, then `base_size` bytes of the base that `write_base` fills; written in place, once.
template <class WriteBase>
std::string color_reply_frame(const std::string& block, const color::Image3& result, std::size_t base_size,
                              WriteBase write_base) {
    const std::size_t n = result.width * result.height * 4;
    const std::size_t total = 4 + block.size() + n + base_size;
    std::string out;
    // The string's new bytes are not zeroed first, so the callback has to fill all of them. A
    // 50-byte block with a 2 by 3 result and base gives 4 + 50 + 24 + 24 = 102.
    out.resize_and_overwrite(total, [&](char* p, std::size_t size) {
        const auto len = static_cast<std::uint32_t>(block.size());
        // Shifting keeps the byte order the same on any machine: a length of 300 is written as 2C
        // 01 00 00.
        for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((len >> (8 * i)) & 0xffu);
        std::memcpy(p + 4, block.data(), block.size());
        auto* pixels = reinterpret_cast<std::uint8_t*>(p + 4 + block.size());
        write_rgba(result, pixels);
        // This test is also what keeps assemble_reply from dereferencing a null base.
        if (base_size) write_base(pixels + n);
        return size;
    });
    return out;
}

}  // namespace

std::string assemble_reply(const std::string& block, const color::Image3& result, const color::Image3* base) {
    const std::size_t n = result.width * result.height * 4;
    // The base must have the result's dimensions: its room is computed from the result, while
    // write_rgba writes as many pixels as the base holds.
    return color_reply_frame(block, result, base ? n : 0, [&](std::uint8_t* to) { write_rgba(*base, to); });
}

std::string assemble_reply_rgba_base(const std::string& block, const color::Image3& result,
                                     std::span<const std::uint8_t> base_rgba) {
    return color_reply_frame(block, result, base_rgba.size(),
                             [&](std::uint8_t* to) { std::memcpy(to, base_rgba.data(), base_rgba.size()); });
}

std::string assemble_reply_bytes(const std::string& block, std::span<const std::uint8_t> result_rgba,
                                 std::span<const std::uint8_t> base_rgba) {
    const std::size_t total = 4 + block.size() + result_rgba.size() + base_rgba.size();
    std::string out;
    out.resize_and_overwrite(total, [&](char* p, std::size_t size) {
        const auto len = static_cast<std::uint32_t>(block.size());
        for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((len >> (8 * i)) & 0xffu);
        std::memcpy(p + 4, block.data(), block.size());
        std::memcpy(p + 4 + block.size(), result_rgba.data(), result_rgba.size());
        if (!base_rgba.empty()) std::memcpy(p + 4 + block.size() + result_rgba.size(), base_rgba.data(), base_rgba.size());
        return size;
    });
    return out;
}

std::string assemble_reply_bytes(const std::string& block, std::vector<std::uint8_t>&& result_rgba,
                                 std::vector<std::uint8_t>&& base_rgba) {
    const std::size_t total = 4 + block.size() + result_rgba.size() + base_rgba.size();
    std::string out;
    // The reply's storage is only reserved here; its pages are taken as the copies reach them.
    out.resize_and_overwrite(total, [&](char* p, std::size_t size) {
        const auto len = static_cast<std::uint32_t>(block.size());
        for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((len >> (8 * i)) & 0xffu);
        std::memcpy(p + 4, block.data(), block.size());
        // The size is taken now because result_rgba is empty by the time the base's position is
        // worked out.
        const std::size_t at = 4 + block.size(), result_size = result_rgba.size();
        std::memcpy(p + at, result_rgba.data(), result_size);
        // Swapping with a temporary frees the memory at once; clear() would keep the capacity. The
        // caller's vectors are both empty afterwards.
        std::vector<std::uint8_t>().swap(result_rgba);
        if (!base_rgba.empty()) std::memcpy(p + at + result_size, base_rgba.data(), base_rgba.size());
        std::vector<std::uint8_t>().swap(base_rgba);
        return size;
    });
    return out;
}

}  // namespace k4::color_native
