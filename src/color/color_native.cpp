#include "color/color_native.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <cstdint>
#include <span>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "color/color_wire.h"
#include "core/app.h"
#include "core/executors.h"
#include "core/capture_files.h"
#include "link/capture_form.h"
#include "pipeline.h"
#include "platform/jpeg_codec.h"
#include "platform/png_codec.h"
#include "resize.h"

namespace k4 {
namespace color_native {

namespace {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count();
    return static_cast<std::uint64_t>(ns / 1'000'000'000) * 1000 +
           static_cast<std::uint64_t>(ns % 1'000'000'000) / 1'000'000;
}

// The RGB bytes of an RGBA image whose every pixel is opaque; empty where one is not.
std::string opaque_rgb(std::string_view rgba, std::size_t pixels) {
    const auto* p = reinterpret_cast<const unsigned char*>(rgba.data());
    for (std::size_t i = 0; i < pixels; ++i)
        if (p[i * 4 + 3] != 255) return {};
    std::string rgb(pixels * 3, '\0');
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(rgb.data() + i * 3, p + i * 4, 3);
    return rgb;
}

// An image file the page can place as it is: RGB where every pixel is opaque (a quarter fewer
// bytes to deflate), else RGBA.
std::expected<std::string, std::string> png_of_rgba(std::string_view rgba, std::uint32_t w, std::uint32_t h) {
    const std::string rgb = opaque_rgb(rgba, std::size_t{w} * h);
    return rgb.empty() ? platform::png_encode(rgba, w, h, 4) : platform::png_encode(rgb, w, h, 3);
}

// The reference as the page stretched it: to the answer's size, whatever its own aspect. Each
// channel is widened from the bytes only for its own stretch, so beside the bytes the job holds
// one plane of the reference's size at most, not three.
color::Image3 stretched(const color::ReferenceImage& img, std::size_t w, std::size_t h) {
    color::Image3 out;
    for (int c = 0; c < 3; ++c) out.channel(c) = color::resize_bilinear(img.channel(c), w, h);
    out.width = w;
    out.height = h;
    return out;
}

// The opaque RGB bytes of RGBA ones, as a PNG of three channels takes them.
std::string rgb_of_rgba(std::span<const std::uint8_t> rgba) {
    const std::size_t n = rgba.size() / 4;
    std::string rgb(n * 3, '\0');
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 65536), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) std::memcpy(rgb.data() + i * 3, rgba.data() + i * 4, 3);
    });
    return rgb;
}

}  // namespace

JobBudget::Lease& JobBudget::Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        release();
        budget_ = o.budget_;
        need_ = o.need_;
        o.budget_ = nullptr;
    }
    return *this;
}

void JobBudget::Lease::release() noexcept {
    if (budget_) budget_->leave(need_);
    budget_ = nullptr;
}

bool JobBudget::fits(std::size_t need) const {
    if (running_needs_.empty()) return true;
    std::size_t largest = need;
    for (std::size_t n : running_needs_) largest = std::max(largest, n);
    const std::size_t cap = std::max(floor_, largest > SIZE_MAX / 2 ? SIZE_MAX : 2 * largest);
    return in_use_ <= cap && need <= cap - in_use_;
}

JobBudget::Lease JobBudget::admit(std::size_t need) {
    std::unique_lock hold(lock_);
    const std::uint64_t ticket = next_ticket_++;
    // Strictly in turn: a small job never overtakes a large one that waits for room, so under
    // a stream of small jobs a large one still gets its turn.
    turn_.wait(hold, [&] { return ticket == serving_ && fits(need); });
    ++serving_;
    in_use_ += need;
    running_needs_.push_back(need);
    // The next in line may fit beside this one.
    turn_.notify_all();
    return Lease(this, need);
}

void JobBudget::leave(std::size_t need) noexcept {
    {
        std::lock_guard hold(lock_);
        in_use_ -= need;
        const auto it = std::find(running_needs_.begin(), running_needs_.end(), need);
        if (it != running_needs_.end()) running_needs_.erase(it);
        if (running_needs_.empty() && on_idle_) on_idle_();
    }
    turn_.notify_all();
}

std::size_t JobBudget::running() const {
    std::lock_guard hold(lock_);
    return running_needs_.size();
}

std::size_t JobBudget::queued() const {
    std::lock_guard hold(lock_);
    return static_cast<std::size_t>(next_ticket_ - serving_);
}

JobBudget& job_budget() {
    // Created with the process and never destroyed, so a job still running at exit finds it.
    // Small jobs (a few hundred thousand pixels each) run together up to the floor. The blocks
    // the library kept for reuse go back to the system once no job runs: an idle program holds
    // none of them beside a Photoshop that needs the memory.
    static JobBudget* budget = new JobBudget(std::size_t{256} << 20, [] { color::release_cached_samples(); });
    return *budget;
}

std::size_t job_need_bytes(std::uint64_t width, std::uint64_t height) {
    // What a job holds beside its request at its peak, per pixel: measured at 4096x4096
    // (270 MiB over the process before the job, in the optical flow's refinement).
    constexpr std::uint64_t kBytesPerPixel = 17;
    const std::uint64_t px = width * height;
    if (height != 0 && px / height != width) return SIZE_MAX;
    return px > SIZE_MAX / kBytesPerPixel ? SIZE_MAX : static_cast<std::size_t>(px * kBytesPerPixel);
}

namespace {

struct PngSize {
    std::uint64_t width = 0, height = 0;
};

// The size a PNG file states in its header (the first chunk, at a fixed place), for counting
// the job's memory before it is decoded; the decoder still checks the whole file. Unreadable:
// 0 x 0, and the decoder refuses the file at once.
PngSize png_size(std::string_view png) {
    static constexpr unsigned char kHead[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    if (png.size() < 24 || std::memcmp(png.data(), kHead, sizeof kHead) != 0) return {};
    const auto be32 = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

// The pixel job on the answer's size, and the two decoded images it holds beside it (the
// reference at its own size until it is stretched).
std::size_t png_job_need_bytes(PngSize answer, PngSize ref) {
    const auto rgba = [](PngSize s) {
        const std::uint64_t px = s.width * s.height;
        return px > SIZE_MAX / 4 ? SIZE_MAX : static_cast<std::size_t>(px * 4);
    };
    const std::size_t parts[] = {job_need_bytes(answer.width, answer.height), rgba(answer), rgba(ref)};
    std::size_t total = 0;
    for (std::size_t p : parts) total = p > SIZE_MAX - total ? SIZE_MAX : total + p;
    return total;
}

// The reply of the file form (its information block, then the files in its order).
std::string files_reply(const nlohmann::json& block, const std::string& main, const std::string& raw,
                        const std::string& base, const std::string& thumb = {}) {
    const std::string info = block.dump();
    std::string out;
    out.reserve(4 + info.size() + main.size() + raw.size() + base.size() + thumb.size());
    const auto len = static_cast<std::uint32_t>(info.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xffu));
    out += info;
    out += main;
    out += raw;
    out += base;
    out += thumb;
    return out;
}

// The turned-back answer's work once it has its turn.
std::expected<std::string, std::string> turned_back_png(std::string_view answer_png, int anti_mode) {
    const auto started = std::chrono::steady_clock::now();
    auto answer = platform::png_decode(answer_png, platform::PngChannels::Rgba);
    if (!answer) return std::unexpected("回图解码失败：" + answer.error());
    const std::uint32_t w = answer->width, h = answer->height;
    anti_truncate(answer->data, w, h, 4, anti_mode);
    auto main_png = png_of_rgba(answer->data, w, h);
    if (!main_png) return std::unexpected(main_png.error());
    nlohmann::json block = {{"ok", true},       {"hasBase", false},      {"ms", elapsed_ms(started)},
                            {"notes", nlohmann::json::array()},          {"width", w},
                            {"height", h},      {"refWidth", w},         {"refHeight", h},
                            {"aspect", 1.0},    {"aspectOff", false},    {"mainBytes", main_png->size()},
                            {"rawBytes", 0},    {"baseBytes", 0}};
    try {
        return files_reply(block, *main_png, {}, {});
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The answer turned back and nothing else: the page then needs no canvas to encode it. Its
// alpha stays as the service sent it, and no reference is read.
std::expected<std::string, std::string> turn_back_png(std::string_view answer_png, int anti_mode) {
    const PngSize size = png_size(answer_png);
    const std::uint64_t px = size.width * size.height;
    const auto lease = job_budget().admit(px > SIZE_MAX / 8 ? SIZE_MAX : static_cast<std::size_t>(px * 8));
    return turned_back_png(answer_png, anti_mode);
}

// The file form's job once it has its turn.
std::expected<std::string, std::string> files_job(const PngJobSpec& spec, std::string_view all,
                                                  const CaptureFiles* keep) {
    // The two files are independent and each decoder runs on one thread: side by side, the
    // job waits for the longer one only.
    std::expected<platform::Pixels, std::string> answer = std::unexpected(std::string()), ref = answer;
    tbb::parallel_invoke(
        [&] { answer = platform::png_decode(all.substr(0, spec.result_bytes), platform::PngChannels::Rgba); },
        [&] { ref = platform::png_decode(all.substr(spec.result_bytes), platform::PngChannels::Rgba); });
    if (!answer) return std::unexpected("回图解码失败：" + answer.error());
    if (!ref) return std::unexpected("原图解码失败：" + ref.error());
    const std::uint32_t w = answer->width, h = answer->height;
    anti_truncate(answer->data, w, h, 4, spec.anti_mode);

    std::string raw_png;
    if (spec.want_raw) {
        auto raw = png_of_rgba(answer->data, w, h);
        if (!raw) return std::unexpected(raw.error());
        raw_png = std::move(*raw);
    }

    // The true difference of the two aspect ratios, before anything is stretched: beyond the
    // tolerance the local methods would match the wrong places, so only the global one runs.
    const double ra = double(w) / std::max<std::uint32_t>(1, h);
    const double rb = double(ref->width) / std::max<std::uint32_t>(1, ref->height);
    const double ratio = std::max(ra, rb) / std::max(1e-6, std::min(ra, rb));
    const bool off = ratio > spec.aspect_tolerance;
    color::PipelineOptions options = spec.options;
    options.aspect_off = ratio;
    if (off && options.color) options.method = color::ColorMethod::Global;

    const auto started = std::chrono::steady_clock::now();
    const auto bytes = [](const std::string& s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    // Both images go in as the bytes they were decoded to: the hybrid method then holds neither
    // as planes (a reference of another size is stretched, and so is held as the planes the
    // stretch makes).
    for (const auto* img : {&*answer, &*ref}) {
        if (img->data.size() != std::size_t{img->width} * img->height * 4)
            return std::unexpected(color::rgba_to_image3(img->width, img->height, bytes(img->data)).error());
    }
    const color::ReferenceImage ref_bytes(ref->width, ref->height, bytes(ref->data));
    color::Image3 ref_planes;
    const bool same_size = ref->width == w && ref->height == h;
    if (!same_size) {
        ref_planes = stretched(ref_bytes, w, h);
        ref->data = std::string();
    }
    auto piped = color::run_color_pipeline_rgba(w, h, bytes(answer->data),
                                                same_size ? ref_bytes : color::ReferenceImage(ref_planes), options);
    if (!piped) return std::unexpected(piped.error());
    const std::uint64_t ms = elapsed_ms(started);
    answer->data = std::string();
    ref->data = std::string();
    ref_planes = color::Image3();

    // Both images are opaque: each is encoded from its three colour bytes, and its four-byte
    // form goes as soon as they are made.
    const std::string rgb = rgb_of_rgba(piped->result);
    piped->result = std::vector<std::uint8_t>();
    const std::string base_rgb = rgb_of_rgba(piped->base);
    piped->base = std::vector<std::uint8_t>();
    // The result, its thumbnail and the base are made side by side, as the files were decoded.
    std::expected<std::string, std::string> main_png = std::unexpected(std::string());
    std::expected<std::string, std::string> base = std::string();
    std::string thumb;
    tbb::parallel_invoke(
        [&] { main_png = platform::png_encode(rgb, w, h, 3); },
        [&] {
            // A thumbnail that fails leaves the result without one: the page's store makes it then.
            if (spec.thumb_edge == 0) return;
            auto made = platform::jpeg_thumbnail_rgb(rgb, w, h, spec.thumb_edge, spec.thumb_quality);
            if (made) thumb = std::move(*made);
        },
        [&] {
            if (!base_rgb.empty()) base = platform::png_encode(base_rgb, w, h, 3);
        });
    if (!main_png) return std::unexpected(main_png.error());
    if (!base) return std::unexpected(base.error());
    std::string base_png = std::move(*base);

    // Kept files go to the page by id; the result goes as bytes too, since the page shows it.
    std::string main_id, raw_id, base_id, answer_id;
    const bool kept = spec.keep && keep && keep->keep;
    if (kept) {
        main_id = keep->keep("main", *main_png);
        // Only a result kept under its id stays out of the reply.
        if (spec.keep_only && !main_id.empty()) *main_png = std::string();
        if (spec.keep_answer) answer_id = keep->keep("answer", std::string(all.substr(0, spec.result_bytes)));
        if (!raw_png.empty()) raw_id = keep->keep("raw", std::exchange(raw_png, std::string()));
        if (!base_png.empty()) base_id = keep->keep("base", std::exchange(base_png, std::string()));
    }
    const bool has_base = !base_png.empty() || !base_id.empty();

    nlohmann::json block = {{"ok", true},
                            {"hasBase", has_base},
                            {"ms", ms},
                            {"notes", piped->notes},
                            {"width", w},
                            {"height", h},
                            {"refWidth", ref->width},
                            {"refHeight", ref->height},
                            {"aspect", ratio},
                            {"aspectOff", off},
                            {"mainBytes", main_png->size()},
                            {"rawBytes", raw_png.size()},
                            {"baseBytes", base_png.size()},
                            {"thumbBytes", thumb.size()}};
    if (!main_id.empty()) block["mainId"] = main_id;
    if (!raw_id.empty()) block["rawId"] = raw_id;
    if (!base_id.empty()) block["baseId"] = base_id;
    if (!answer_id.empty()) block["answerId"] = answer_id;
    std::string info;
    try {
        info = block.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    std::string out;
    out.reserve(4 + info.size() + main_png->size() + raw_png.size() + base_png.size() + thumb.size());
    const auto len = static_cast<std::uint32_t>(info.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xffu));
    out += info;
    out += *main_png;
    out += raw_png;
    out += base_png;
    out += thumb;
    return out;
}

}  // namespace

std::expected<std::string, std::string> run_color_png_job(const std::string& body, const nlohmann::json& meta,
                                                          const CaptureFiles* keep) {
    auto spec = read_png_job_spec(meta, body.size());
    if (!spec) return std::unexpected(spec.error());
    const std::string_view all(body);
    // Only a body that holds the answer alone takes the short road: a request that sends a
    // reference with colour and alignment off still gets the pipeline's opaque image (and its
    // raw turn when asked), as before this road existed.
    if (spec->turn_back_only() && spec->result_bytes == body.size())
        return turn_back_png(all.substr(0, spec->result_bytes), spec->anti_mode);
    // The turn is taken before the files are decoded, so that jobs waiting for theirs hold only
    // their request, not two decoded images each.
    const PngSize answer_size = png_size(all.substr(0, spec->result_bytes));
    const PngSize ref_size = png_size(all.substr(spec->result_bytes));
    const auto lease = job_budget().admit(png_job_need_bytes(answer_size, ref_size));
    return files_job(*spec, all, keep);
}

std::expected<std::string, std::string> run_color_encode_job(std::string_view rgba, const nlohmann::json& meta,
                                                             const CaptureFiles* keep, const CaptureFile& answer) {
    auto spec = read_encode_job_spec(meta, rgba.size());
    if (!spec) return std::unexpected(spec.error());
    const std::uint32_t w = spec->width, h = spec->height;
    const std::size_t px = std::size_t{w} * h;
    // Beside the request: the RGB copy and the file.
    const auto lease = job_budget().admit(px * 4);
    const auto started = std::chrono::steady_clock::now();
    const std::string rgb = opaque_rgb(rgba, px);
    std::expected<std::string, std::string> png = std::unexpected(std::string());
    std::string thumb;
    tbb::parallel_invoke(
        [&] { png = rgb.empty() ? platform::png_encode(rgba, w, h, 4) : platform::png_encode(rgb, w, h, 3); },
        [&] {
            // The thumbnail of an opaque picture only: a JPEG has no alpha, and the page's store
            // makes its own of one with transparency, as it always has.
            if (spec->thumb_edge == 0 || rgb.empty()) return;
            auto made = platform::jpeg_thumbnail_rgb(rgb, w, h, spec->thumb_edge, spec->thumb_quality);
            if (made) thumb = std::move(*made);
        });
    if (!png) return std::unexpected(png.error());
    std::string main = std::move(*png);
    std::string main_id, answer_id;
    if (spec->keep && keep && keep->keep) {
        main_id = keep->keep("main", spec->keep_only ? std::exchange(main, std::string()) : main);
        // An answer the relay has let go meanwhile is simply not kept: the page holds its bytes.
        if (spec->keep_answer && answer) answer_id = keep->keep("answer", *answer);
    }
    nlohmann::json block = {{"ok", true},           {"hasBase", false},      {"ms", elapsed_ms(started)},
                            {"notes", nlohmann::json::array()},              {"width", w},
                            {"height", h},          {"refWidth", w},         {"refHeight", h},
                            {"aspect", 1.0},        {"aspectOff", false},    {"mainBytes", main.size()},
                            {"rawBytes", 0},        {"baseBytes", 0},        {"thumbBytes", thumb.size()}};
    if (!main_id.empty()) block["mainId"] = main_id;
    if (!answer_id.empty()) block["answerId"] = answer_id;
    try {
        return files_reply(block, main, {}, {}, thumb);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::string, std::string> run_color_job(const std::string& body, const nlohmann::json& meta) {
    auto spec = read_job_spec(meta, body.size());
    if (!spec) return std::unexpected(spec.error());
    const std::size_t w = static_cast<std::size_t>(spec->width), h = static_cast<std::size_t>(spec->height);

    const auto lease = job_budget().admit(job_need_bytes(w, h));
    // The time reported covers the work only, not the wait for a turn, so the
    // task log of a batch shows each job's own cost.
    const auto started = std::chrono::steady_clock::now();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
    // Both images stay in the body: the pipeline reads the reference one channel at a time and
    // warps bands of the source from its bytes wherever it reads it.
    const color::ReferenceImage reference(w, h, std::span(bytes + spec->image_bytes, spec->image_bytes));
    auto piped = color::run_color_pipeline_rgba(w, h, std::span(bytes, spec->image_bytes), reference, spec->options);
    if (!piped) return std::unexpected(piped.error());
    const std::uint64_t ms = elapsed_ms(started);
    auto block = info_block(!piped->base.empty(), ms, piped->notes);
    if (!block) return std::unexpected(block.error());
    return assemble_reply_bytes(*block, std::move(piped->result), std::move(piped->base));
}

}  // namespace color_native

void register_color_commands(CommandTable& table) {
    table.add("color_match", Runs::Task, [](App& app, Request& r) {
        if (!r.raw_body) {
            r.reply.reject_text(color_native::kNotBinary);
            return;
        }
        auto meta = color_native::parse_meta_header(header_text(r, "meta"));
        if (!meta) {
            r.reply.reject_text(meta.error());
            return;
        }
        std::expected<std::string, std::string> out;
        try {
            // The image-file form: the page hands over the files it holds and places the files it
            // gets back, with no pixels of either crossing into the web view.
            const std::string form = meta->is_object() ? meta->value("form", std::string()) : std::string();
            const bool files = form == "png";
            auto kept = app.service<CaptureFiles>();
            // A file the program keeps, named by id under `key` of the meta; null once let go.
            const auto kept_file = [&](const char* key) -> CaptureFile {
                const auto& id = (*meta)[key];
                return id.is_string() && kept && kept->read ? kept->read(id.get<std::string>()) : nullptr;
            };
            // The service's answer as the relay keeps it (`keepImages`), in place of the page
            // sending it: the body is then what follows the answer in the form (the reference,
            // or nothing where the capture is named too).
            if (files && meta->contains("resultCapture")) {
                CaptureFile file = kept_file("resultCapture");
                if (!file) {
                    r.reply.reject_text(kCaptureGone);
                    return;
                }
                (*meta)["resultBytes"] = file->size();
                r.raw.insert(0, *file);
            }
            // The capture as the link keeps it, in place of the page sending it back: the body
            // is then the service's answer alone, and the reference follows it as in the form.
            if (files && meta->contains("refCapture")) {
                CaptureFile capture = kept_file("refCapture");
                if (!capture) {
                    r.reply.reject_text(kCaptureGone);
                    return;
                }
                if (!meta->contains("resultCapture")) (*meta)["resultBytes"] = r.raw.size();
                r.raw += *capture;
            }
            // The encode form: the page's own picture made the file to place. The relay's answer it
            // names is only kept beside it, so one let go meanwhile fails nothing.
            const bool encode = form == "encode";
            const CaptureFile answer = encode && meta->contains("resultCapture") ? kept_file("resultCapture") : nullptr;
            out = run_blocking(app.exec(), [&] {
                if (encode) return color_native::run_color_encode_job(r.raw, *meta, kept.get(), answer);
                return files ? color_native::run_color_png_job(r.raw, *meta, kept.get()) : color_native::run_color_job(r.raw, *meta);
            });
        } catch (const std::exception& e) {
            out = std::unexpected(std::string("COLOR_THREAD_FAILED: ") + e.what());
        } catch (...) {
            out = std::unexpected(std::string("COLOR_THREAD_FAILED: unknown failure"));
        }
        if (out) r.reply.resolve_bytes(std::move(*out));
        else r.reply.reject_text(out.error());
    });
}

}  // namespace k4
