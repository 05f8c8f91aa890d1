#pragma once
// The wire format of `color_match`: the "meta" header, the body of two RGBA
// images and the reply record. Kept apart from the command so that the parser
// can be driven (and fuzzed) without an application around it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline.h"

namespace k4::color_native {

// Refusal texts the page shows and the match-engine dispatcher turns into notes.
inline constexpr std::string_view kNotBinary = "图片必须以二进制发送";
inline constexpr std::string_view kNotJson = "参数不是 JSON：";
inline constexpr std::string_view kBadSize = "图片尺寸不对";

// The header as it arrived: absent, or its value (any bytes).
// Returns the parsed JSON value, or "参数不是 JSON：" + the parser's message. A
// value that is not plain visible ASCII (or tab) counts as missing.
std::expected<nlohmann::json, std::string> parse_meta_header(const std::optional<std::string>& header);

struct ColorJobSpec {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    color::PipelineOptions options;
    std::size_t image_bytes = 0;  // w * h * 4, the size of each image in the body
};

// Reads size and options from the parsed header and checks the body length
// against them. Nothing is allocated before the size checks have passed.
std::expected<ColorJobSpec, std::string> read_job_spec(const nlohmann::json& meta, std::size_t body_length);

// The image-file form: the body is the service's answer as a PNG (`resultBytes` long) followed
// by the reference PNG. The service's answer arrives at the page as a file and the reference is
// the capture's own file, so neither is decoded, stretched or encoded again in the web view.
struct PngJobSpec {
    std::size_t result_bytes = 0;
    int anti_mode = 0;         // the anti-truncation turn to take off the answer first (0, 1, 2)
    bool want_raw = false;     // also the answer as turned back, before any colour work
    double aspect_tolerance = 1.03;  // beyond this ratio of aspect ratios only the global method runs
    // The result's thumbnail as well (a JPEG whose longer side is at most this; 0: none), at
    // this quality (1..100).
    std::uint32_t thumb_edge = 0;
    int thumb_quality = 78;
    // The files stay in the program as well, by id ("keep"): the result is sent and kept, the
    // base and the answer as turned back are kept only, for the run's folder and the placing to
    // take by id.
    bool keep = false;
    // With "keep", the answer's own file as well ("keepAnswer"): a run without anti-truncation
    // stores the service's answer as it came, and the page has sent it here already.
    bool keep_answer = false;
    // With "keep", the result is kept only as well ("keepOnly"): the reply names it by id beside
    // its thumbnail, for a run whose folder and placing take it from here and whose card shows
    // the thumbnail; the page reads the bytes once the run has no more use for the time.
    bool keep_only = false;
    color::PipelineOptions options;
    // Neither colour nor alignment: the answer turned back is the whole job, and the body may
    // hold the answer alone.
    bool turn_back_only() const { return !options.color && !options.align; }
};
std::expected<PngJobSpec, std::string> read_png_job_spec(const nlohmann::json& meta, std::size_t body_length);

// The encode form ("form": "encode"): a picture the page finished itself (its own alignment, a
// turn back on a canvas) as RGBA bytes, `width` x `height`, written here as the file to place:
// the web view's PNG encoder held a 1536² result for most of a second, this one takes tens of
// milliseconds and reads the pixels as they are. The reply is the image-file form's.
struct EncodeJobSpec {
    std::uint32_t width = 0, height = 0;
    std::uint32_t thumb_edge = 0;  // as in the image-file form
    int thumb_quality = 78;
    // "keep": the file stays in the program by id as well; "keepOnly": and is not sent back,
    // for a version the page only stores. "keepAnswer": the service's answer the relay keeps,
    // named by "resultCapture", is kept for the run too, as the image-file form keeps it.
    bool keep = false;
    bool keep_only = false;
    bool keep_answer = false;
};
std::expected<EncodeJobSpec, std::string> read_encode_job_spec(const nlohmann::json& meta, std::size_t body_length);

// The pipeline options either form carries in its header.
void read_options(const nlohmann::json& meta, color::PipelineOptions& options);

// The information block, compact with sorted keys.
std::expected<std::string, std::string> info_block(bool has_base, std::uint64_t ms,
                                                   const std::vector<std::string>& notes);

// Writes an image as RGBA with alpha 255 straight into `out` (width * height * 4
// bytes), with the same byte rule as image3_to_rgba.
void write_rgba(const color::Image3& img, std::uint8_t* out);

// Assembles the reply in one buffer reserved for its final size: L as 32-bit
// little-endian, the block, the corrected pixels, then the base pixels.
std::string assemble_reply(const std::string& block, const color::Image3& result, const color::Image3* base);
// The same with the base already in RGBA bytes (empty: no base).
std::string assemble_reply_rgba_base(const std::string& block, const color::Image3& result,
                                     std::span<const std::uint8_t> base_rgba);
// The same with the result in RGBA bytes too.
std::string assemble_reply_bytes(const std::string& block, std::span<const std::uint8_t> result_rgba,
                                 std::span<const std::uint8_t> base_rgba);
// The same taking both images over: each goes as soon as it is in the reply, so a 4096x4096
// job never holds the reply and both images at once.
std::string assemble_reply_bytes(const std::string& block, std::vector<std::uint8_t>&& result_rgba,
                                 std::vector<std::uint8_t>&& base_rgba);

}  // namespace k4::color_native
