#include "color/color_native.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <span>

#include "color/color_wire.h"
#include "core/app.h"
#include "core/executors.h"
#include "pipeline.h"

namespace k4 {
namespace color_native {

namespace {

// Colour jobs run one at a time in the whole process: each one already spreads
// its pixel work over every core, and two at once would only double the peak
// memory of a 4096x4096 pair. Created with the process and never destroyed; an
// exception unwinding a job releases it, so one failed job never blocks later
// ones.
std::mutex& colour_lock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

}  // namespace

std::expected<std::string, std::string> run_color_job(const std::string& body, const nlohmann::json& meta) {
    auto spec = read_job_spec(meta, body.size());
    if (!spec) return std::unexpected(spec.error());
    const std::size_t w = static_cast<std::size_t>(spec->width), h = static_cast<std::size_t>(spec->height);

    std::lock_guard hold(colour_lock());
    // Blocks the library kept for reuse within the job go back to the system when it ends,
    // whichever way: an idle program holds none of them beside a Photoshop that needs the
    // memory.
    struct GiveBack {
        ~GiveBack() { color::release_cached_samples(); }
    } give_back;
    // The time reported covers the work only, not the wait for the lock, so the
    // task log of a batch shows each job's own cost.
    const auto started = std::chrono::steady_clock::now();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
    auto source = color::rgba_to_image3(w, h, std::span(bytes, spec->image_bytes));
    if (!source) return std::unexpected(source.error());
    // The reference stays in the body: the pipeline reads it one channel at a time.
    const color::ReferenceImage reference(w, h, std::span(bytes + spec->image_bytes, spec->image_bytes));

    color::PipelineOptions options = spec->options;
    options.base_as_rgba = true;
    auto piped = color::run_color_pipeline(std::move(*source), reference, options);
    if (!piped) return std::unexpected(piped.error());

    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
                        .count();
    const auto ms = static_cast<std::uint64_t>(ns / 1'000'000'000) * 1000 +
                    static_cast<std::uint64_t>(ns % 1'000'000'000) / 1'000'000;
    auto block = info_block(!piped->base_rgba.empty(), ms, piped->notes);
    if (!block) return std::unexpected(block.error());
    return assemble_reply_rgba_base(*block, piped->result, piped->base_rgba);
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
            out = run_blocking(app.exec(), [&] { return color_native::run_color_job(r.raw, *meta); });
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
