#include "link/capture_form.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/base64.h"
#include "platform/jpeg_codec.h"
#include "platform/png_codec.h"

namespace k4 {

namespace {

constexpr std::array<std::string_view, 4> kPixelCaptures = {"ps.selection.capture", "ps.selection.captureRef",
                                                            "ps.selection.recaptureRef", "ps.selection.captureForChat"};

std::optional<std::uint32_t> side(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    auto v = it->get<std::int64_t>();
    if (v <= 0 || v > platform::kPngMaxSide) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

bool is_pixel_capture_action(std::string_view action) {
    return std::find(kPixelCaptures.begin(), kPixelCaptures.end(), action) != kPixelCaptures.end();
}

void anti_truncate(std::string& pixels, std::uint32_t width, std::uint32_t height, std::uint32_t channels, int mode) {
    if (mode != 1 && mode != 2) return;
    auto* p = reinterpret_cast<unsigned char*>(pixels.data());
    const std::size_t n = std::size_t{width} * height * channels;
    for (std::size_t i = 0; i + 2 < n; i += channels) {
        const unsigned char r = p[i], g = p[i + 1], b = p[i + 2];
        const int s = std::max({r, g, b}) + std::min({r, g, b});
        p[i] = static_cast<unsigned char>(s - r);
        p[i + 1] = static_cast<unsigned char>(s - g);
        p[i + 2] = static_cast<unsigned char>(s - b);
    }
    if (mode == 2) {
        const std::size_t stride = std::size_t{width} * channels;
        for (std::uint32_t y = 0; y < height / 2; ++y)
            std::swap_ranges(p + y * stride, p + (y + 1) * stride, p + (height - 1 - y) * stride);
    }
}

Result<Json> page_capture_record(Json record, std::string_view pixels_base64, int anti_mode, CaptureStore* store) {
    if (!record.is_object() || !record.contains("data") || !record["data"].is_object()) return fail("抓图结果缺少 data");
    Json& data = record["data"];
    const Json pixels = data.contains("pixels") ? data["pixels"] : Json();
    if (!pixels.is_object()) return fail("抓图结果缺少 pixels");
    auto w = side(pixels, "width"), h = side(pixels, "height");
    if (!w || !h || std::uint64_t{*w} * *h > platform::kPngMaxPixels) return fail("抓图尺寸无效");
    auto c = pixels.find("components");
    if (c == pixels.end() || !c->is_number_integer() || (c->get<std::int64_t>() != 3 && c->get<std::int64_t>() != 4))
        return fail("抓图的通道数只能是 3 或 4");
    const auto channels = static_cast<std::uint32_t>(c->get<std::int64_t>());
    auto raw = base64_decode_text(pixels_base64);
    if (!raw) return fail("抓图像素不是有效的 Base64");
    const std::size_t want = std::size_t{*w} * *h * channels;
    if (raw->size() != want)
        return fail(fmt::format("抓图像素字节数不对：{}×{}×{} 应为 {}，实际 {}", *w, *h, channels, want, raw->size()));
    auto source = platform::png_encode(*raw, *w, *h, channels);
    if (!source) return fail(source.error());
    // The card's thumbnail of the capture, made while its pixels are here: the page's image
    // store would decode the whole file again only to shrink it. Opaque captures only, the ones
    // a JPEG shows as the store does; the page makes the others' itself.
    std::string thumb;
    if (store && channels == 3) {
        auto made = platform::jpeg_thumbnail_rgb(*raw, *w, *h, kCaptureThumbEdge, kCaptureThumbQuality);
        if (made) thumb = std::move(*made);
    }
    data.erase("pixels");
    data["mime"] = "image/png";
    std::optional<std::string> turned;
    if (anti_mode == 1 || anti_mode == 2) {
        anti_truncate(*raw, *w, *h, channels, anti_mode);
        auto png = platform::png_encode(*raw, *w, *h, channels);
        if (!png) return fail(png.error());
        turned = std::move(*png);
    }
    std::string& input = turned ? *turned : *source;
    if (store) {
        const auto id = record.contains("requestId") && record["requestId"].is_string()
                            ? record["requestId"].get<std::string>()
                            : std::string("capture");
        data[kImageRef] = true;
        data["imageBytes"] = input.size();
        if (turned) {
            data["sourceImageBytes"] = source->size();
            data["sourceImageId"] = store->put(id, "source", std::move(*source));
        }
        data["imageId"] = store->put(id, "input", std::move(input));
        if (!thumb.empty()) {
            data["thumbBytes"] = thumb.size();
            data["thumbId"] = store->put(id, "thumb", std::move(thumb));
        }
        return record;
    }
    data[kImageOnce] = true;
    if (turned) data["sourceImageBase64"] = base64_encode_text(*source);
    data["imageBase64"] = base64_encode_text(input);
    return record;
}

Json capture_failure_record(const Json& record, std::string_view reason) {
    Json out = Json::object();
    for (const char* key : {"requestId", "action", "startedAt", "finishedAt"})
        if (record.is_object() && record.contains(key)) out[key] = record[key];
    out["success"] = false;
    out["error"] = Json{{"code", "CAPTURE_PIXELS_INVALID"}, {"message", "Photoshop 传来的抓图不完整：" + std::string(reason)}};
    return out;
}

}  // namespace k4
