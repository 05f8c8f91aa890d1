#include "capture/capture_glass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include "core/app.h"
#include "core/text.h"
#include "platform/desktop_windows.h"
#include "platform/os.h"

namespace k4 {

namespace {

constexpr std::string_view kNoMain = "找不到主窗口";

std::int32_t r32(double v) {
    if (std::isnan(v)) return 0;
    double r = std::round(v);
    if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

std::shared_ptr<GlassState> glass(App& app) { return app.service<GlassState>(); }

std::optional<GlassClient> client_of(platform::WindowShell& shell) {
    if (!shell.exists("main")) return std::nullopt;
    GlassClient c;
    if (auto p = shell.inner_position("main")) c.x = r32(p->x), c.y = r32(p->y);
    if (auto s = shell.inner_size("main"))
        c.width = std::uint32_t(std::max(0.0, std::round(s->width))), c.height = std::uint32_t(std::max(0.0, std::round(s->height)));
    return c;
}

// Exactly `n` numbers.
bool numbers(const Json& v, std::size_t n, double* out) {
    if (!v.is_array() || v.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!v[i].is_number()) return false;
        out[i] = v[i].get<double>();
    }
    return true;
}

bool is_photoshop_image(const std::string& image) {
    auto cut = image.find_last_of("\\/");
    return ascii_lower(cut == std::string::npos ? image : image.substr(cut + 1)) == "photoshop.exe";
}

// The largest viewable Photoshop window; a found one is kept while it lives, a failed search
// is repeated at most every 2 seconds.
std::optional<platform::TopWindow> find_photoshop_window(App& app, GlassState& g) {
    auto factory = app.service<platform::DesktopWindowsFactory>();
    std::unique_ptr<platform::DesktopWindows> desk = factory && *factory ? (*factory)() : nullptr;
    if (!desk) return std::nullopt;
    auto windows = desk->top_windows();
    auto find = [&](platform::NativeWindow id) -> std::optional<platform::TopWindow> {
        for (auto& w : windows)
            if (w.id == id) return w;
        return std::nullopt;
    };
    {
        std::lock_guard l(g.ps_mutex);
        if (g.ps_window) {
            if (auto w = find(*g.ps_window)) return w;
            g.ps_window.reset();
            g.last_search.reset();
        } else if (g.last_search && std::chrono::steady_clock::now() - *g.last_search < std::chrono::seconds(2)) {
            return std::nullopt;
        }
    }
    std::optional<platform::TopWindow> best;
    std::int64_t best_area = 0;
    for (auto& w : windows) {
        if (!w.viewable && !w.minimized) continue;
        auto facts = desk->facts(w.id);
        if (!facts || facts->pid == 0) continue;
        auto image = desk->process_image(facts->pid);
        if (!image || !is_photoshop_image(*image)) continue;
        std::int64_t area = std::int64_t(w.width) * w.height;
        if (area > best_area) best = w, best_area = area;
    }
    std::lock_guard l(g.ps_mutex);
    g.ps_window = best ? std::optional(best->id) : std::nullopt;
    g.last_search = std::chrono::steady_clock::now();
    return best;
}

std::uint32_t micros_since(std::chrono::steady_clock::time_point t) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count());
}

// Paints `pic` into the dw × dh background at the place and size it has relative to the source.
void draw_scaled(std::string& rgba, const GlassSource& s, const platform::ScreenCapture::WindowPicture& pic) {
    double fx = double(s.dw) / s.sw, fy = double(s.dh) / s.sh;
    std::int32_t px = r32(fx * (pic.x - s.x)), py = r32(fy * (pic.y - s.y));
    std::int32_t pw = r32(fx * pic.image.width), ph = r32(fy * pic.image.height);
    if (pw < 1 || ph < 1) return;
    std::string scaled = glass_reduce(pic.image, std::uint32_t(pw), std::uint32_t(ph));
    for (std::int32_t r = 0; r < ph; ++r) {
        std::int64_t y = std::int64_t(py) + r;
        if (y < 0 || y >= s.dh) continue;
        for (std::int32_t c = 0; c < pw; ++c) {
            std::int64_t x = std::int64_t(px) + c;
            if (x < 0 || x >= s.dw) continue;
            std::memcpy(rgba.data() + (std::size_t(y) * s.dw + std::size_t(x)) * 4, scaled.data() + (std::size_t(r) * pw + c) * 4, 4);
        }
    }
}

void grab(App& app, Request& r) {
    Args a(r);
    std::string mode = a.text("mode");
    Json region_v = a.value("region"), view_v = a.value("view");
    double scale = a.number("scale");
    std::uint64_t hide_ms = a.u64("hideMs"), flushes = a.u64("flushes");
    if (a.rejected(r)) return;
    double region[4], view[2];
    if (!numbers(region_v, 4, region)) return r.reply.reject_text(argument_error_text(r.command, "region", "需要 4 个数字的数组"));
    if (!numbers(view_v, 2, view)) return r.reply.reject_text(argument_error_text(r.command, "view", "需要 2 个数字的数组"));
    // Other programs' pixels go to the main page only.
    if (r.caller.label != "main") return r.reply.reject_text("主窗口专用接口");

    auto shell = app.service<platform::WindowShell>();
    auto screen = app.service<platform::ScreenCapture>();
    auto g = glass(app);
    std::optional<GlassClient> client = shell ? client_of(*shell) : std::nullopt;
    if (!client) return r.reply.reject_text(kNoMain);
    if (!(view[0] > 0) || !(view[1] > 0) || client->width < 1 || client->height < 1) return r.reply.reject_text("窗口尺寸无效");
    GlassSource s = glass_source(*client, region, view, scale);
    if (mode != "screen" && mode != "snap" && mode != "ps") return r.reply.reject_text("未知模式 " + mode);
    // A source larger than the whole screen is refused instead of allocated.
    std::int64_t screen_w = 16384, screen_h = 16384;
    if (auto list = shell->monitors(); list && !list->empty()) {
        std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
        for (auto& m : *list)
            x0 = std::min<std::int64_t>(x0, m.x), y0 = std::min<std::int64_t>(y0, m.y),
            x1 = std::max<std::int64_t>(x1, std::int64_t(m.x) + m.width), y1 = std::max<std::int64_t>(y1, std::int64_t(m.y) + m.height);
        screen_w = x1 - x0, screen_h = y1 - y0;
    }
    if (!screen || s.sw > screen_w || s.sh > screen_h) return r.reply.reject_text("抓图失败");

    std::uint32_t words[8] = {std::uint32_t(s.dw), std::uint32_t(s.dh), 0, 0, 1, std::uint32_t(client->x),
                              std::uint32_t(client->y), client->width};
    auto start = std::chrono::steady_clock::now();
    std::string pixels;
    bool ok = true;
    auto read_source = [&] {
        auto img = screen->read(s.x, s.y, std::uint32_t(s.sw), std::uint32_t(s.sh));
        if (!img) return false;
        pixels = glass_reduce(*img, std::uint32_t(s.dw), std::uint32_t(s.dh));
        return true;
    };
    if (mode == "screen") {
        ok = read_source();
    } else if (mode == "snap") {
        auto main_id = shell->native_id("main");
        if (!main_id) return r.reply.reject_text(kNoMain);
        auto hide_start = std::chrono::steady_clock::now();
        screen->set_excluded(*main_id, true);
        for (std::uint64_t i = 0; i < std::min<std::uint64_t>(flushes, 5); ++i) screen->flush();
        if (hide_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(hide_ms, 200)));
        ok = read_source();
        screen->set_excluded(*main_id, false);
        words[3] = micros_since(hide_start);
    } else {
        pixels.resize(std::size_t(s.dw) * s.dh * 4);
        for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i] = 28, pixels[i + 1] = 28, pixels[i + 2] = 32, pixels[i + 3] = char(255);
        auto ps = g ? find_photoshop_window(app, *g) : std::nullopt;
        words[4] = ps ? 1 : 0;
        if (ps && !ps->minimized && ps->width > 0 && ps->height > 0)
            if (auto pic = screen->window_picture(ps->id)) draw_scaled(pixels, s, *pic);
    }
    words[2] = micros_since(start);
    if (!ok) return r.reply.reject_text("抓图失败");
    r.reply.resolve_bytes(glass_header(words) + pixels);
}

// Holds its own references, never the App: it may still be asleep when the App is gone.
void sampler(std::shared_ptr<platform::WindowShell> shell, std::shared_ptr<platform::ScreenCapture> screen,
             std::shared_ptr<GlassState> g, std::uint64_t generation) {
    auto& rec = g->rec;
    ++rec.samplers;
    while (rec.on.load() && rec.generation.load() == generation) {
        std::optional<std::array<std::uint8_t, 3>> px;
        if (shell && screen)
            if (auto origin = shell->inner_position("main"))
                px = screen->pixel(r32(origin->x) + rec.x.load(), r32(origin->y) + rec.y.load());
        auto c = px.value_or(std::array<std::uint8_t, 3>{0, 0, 0});
        ++rec.total;
        if (!(c[0] >= 201 && c[1] < 80 && c[2] >= 201)) ++rec.missing;
        std::this_thread::sleep_for(g->sample_every);
    }
    --rec.samplers;
}

}  // namespace

GlassSource glass_source(const GlassClient& c, const double region[4], const double view[2], double scale) {
    double kx = c.width / view[0], ky = c.height / view[1];
    GlassSource s;
    s.x = r32(double(c.x) + r32(region[0] * kx));
    s.y = r32(double(c.y) + r32(region[1] * ky));
    s.sw = std::max(r32(region[2] * kx), 1);
    s.sh = std::max(r32(region[3] * ky), 1);
    double k = std::isnan(scale) ? 1.0 : std::clamp(scale, 1.0, 32.0);
    s.dw = std::max(r32(s.sw / k), 1);
    s.dh = std::max(r32(s.sh / k), 1);
    return s;
}

std::string glass_reduce(const platform::ScreenImage& src, std::uint32_t dw, std::uint32_t dh) {
    // A whole factor on both axes (the usual case: the page asks for 1/6) is summed in integers.
    if (dw && dh && src.width % dw == 0 && src.height % dh == 0) {
        const std::uint32_t kx = src.width / dw, ky = src.height / dh, n = kx * ky;
        std::string out(std::size_t(dw) * dh * 4, '\0');
        std::vector<std::uint32_t> sum(std::size_t(dw) * 3);
        const auto* in = reinterpret_cast<const std::uint8_t*>(src.bgra.data());
        auto* o = reinterpret_cast<std::uint8_t*>(out.data());
        for (std::uint32_t y = 0; y < dh; ++y) {
            std::fill(sum.begin(), sum.end(), 0u);
            for (std::uint32_t r = 0; r < ky; ++r) {
                const std::uint8_t* row = in + std::size_t(y * ky + r) * src.width * 4;
                for (std::uint32_t x = 0; x < dw; ++x) {
                    std::uint32_t b = 0, g = 0, rr = 0;
                    const std::uint8_t* p = row + std::size_t(x) * kx * 4;
                    for (std::uint32_t c = 0; c < kx; ++c, p += 4) b += p[0], g += p[1], rr += p[2];
                    sum[x * 3] += rr, sum[x * 3 + 1] += g, sum[x * 3 + 2] += b;
                }
            }
            std::uint8_t* line = o + std::size_t(y) * dw * 4;
            for (std::uint32_t x = 0; x < dw; ++x) {
                for (int k = 0; k < 3; ++k) line[x * 4 + k] = std::uint8_t((sum[x * 3 + k] + n / 2) / n);
                line[x * 4 + 3] = 255;
            }
        }
        return out;
    }
    // Each output pixel averages the source area it covers, partial pixels by their share.
    struct Tap {
        std::uint32_t index;
        float weight;
    };
    auto taps = [](std::uint32_t from, std::uint32_t to) {
        std::vector<std::vector<Tap>> out(to);
        double step = double(from) / to;
        for (std::uint32_t d = 0; d < to; ++d) {
            double a = d * step, b = (d + 1) * step;
            for (auto i = std::uint32_t(a); i < from && i < b; ++i) {
                double w = std::min<double>(b, i + 1) - std::max<double>(a, i);
                if (w > 1e-9) out[d].push_back({i, float(w / step)});
            }
        }
        return out;
    };
    auto cols = taps(src.width, dw), rows = taps(src.height, dh);
    std::string out(std::size_t(dw) * dh * 4, '\0');
    std::vector<float> line(std::size_t(dw) * 3);
    const auto* in = reinterpret_cast<const std::uint8_t*>(src.bgra.data());
    for (std::uint32_t y = 0; y < dh; ++y) {
        std::fill(line.begin(), line.end(), 0.f);
        for (const Tap& ry : rows[y]) {
            const std::uint8_t* row = in + std::size_t(ry.index) * src.width * 4;
            for (std::uint32_t x = 0; x < dw; ++x) {
                float b = 0, g = 0, r = 0;
                for (const Tap& cx : cols[x]) {
                    const std::uint8_t* p = row + std::size_t(cx.index) * 4;
                    b += p[0] * cx.weight, g += p[1] * cx.weight, r += p[2] * cx.weight;
                }
                line[x * 3] += r * ry.weight, line[x * 3 + 1] += g * ry.weight, line[x * 3 + 2] += b * ry.weight;
            }
        }
        auto* o = reinterpret_cast<std::uint8_t*>(out.data()) + std::size_t(y) * dw * 4;
        for (std::uint32_t x = 0; x < dw; ++x) {
            for (int k = 0; k < 3; ++k) o[x * 4 + k] = std::uint8_t(std::clamp(std::lround(line[x * 3 + k]), 0L, 255L));
            o[x * 4 + 3] = 255;
        }
    }
    return out;
}

std::string glass_header(const std::uint32_t words[8]) {
    std::string h(kGlassHeaderBytes, '\0');
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b) h[std::size_t(i * 4 + b)] = char((words[i] >> (8 * b)) & 0xff);
    return h;
}

Json glass_recorder_status(const GlassRecorder& rec) {
    return Json{{"on", rec.on.load()}, {"total", rec.total.load()}, {"missing", rec.missing.load()}};
}

Json glass_stats(const std::vector<platform::ProcessUsage>& processes, std::uint32_t self, unsigned logical,
                 const GlassRecorder& rec) {
    const double n = std::max(logical, 1u);
    std::set<std::uint32_t> own{self};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto& p : processes)
            if (own.count(p.ppid) && own.insert(p.pid).second) grew = true;
    }
    double cpu = 0, ps_cpu = 0;
    std::uint64_t mem = 0;
    for (auto& p : processes) {
        if (own.count(p.pid)) cpu += p.cpu_percent, mem += p.memory_bytes;
        if (ascii_lower(p.name) == "photoshop.exe") ps_cpu += p.cpu_percent;
    }
    auto finite = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
    return Json{{"cpu", finite(cpu / n)}, {"ps_cpu", finite(ps_cpu / n)}, {"mem_mb", mem / 1048576}, {"rec", glass_recorder_status(rec)}};
}

void register_capture_glass_commands(CommandTable& table) {
    table.add("capture_glass_grab", Runs::Task, grab);
    table.add("capture_glass_set_hidden", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        bool on = a.boolean("on");
        if (a.rejected(r)) return;
        auto shell = app.service<platform::WindowShell>();
        if (!shell || !shell->exists("main")) return r.reply.reject_text(kNoMain);
        auto id = shell->native_id("main");
        if (!id) return r.reply.reject_text(kNoMain);
        if (auto screen = app.service<platform::ScreenCapture>()) screen->set_excluded(*id, on);
        r.reply.resolve(Json{{"ok", true}, {"hidden", on}});
    });
    table.add("capture_glass_rec", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        bool on = a.boolean("on");
        double x = a.number("x"), y = a.number("y");
        Json view_v = a.value("view");
        bool reset = a.boolean("reset");
        if (a.rejected(r)) return;
        double view[2];
        if (!numbers(view_v, 2, view)) return r.reply.reject_text(argument_error_text(r.command, "view", "需要 2 个数字的数组"));
        auto g = glass(app);
        if (!g) return r.reply.reject_text(kNoMain);
        auto& rec = g->rec;
        if (!on) {
            rec.on.store(false);
            return r.reply.resolve(glass_recorder_status(rec));
        }
        auto shell = app.service<platform::WindowShell>();
        auto client = shell ? client_of(*shell) : std::nullopt;
        if (!client) return r.reply.reject_text(kNoMain);
        if (view[0] > 0 && view[1] > 0) {
            rec.x.store(r32(x * client->width / view[0]));
            rec.y.store(r32(y * client->height / view[1]));
        }
        if (reset) rec.total.store(0), rec.missing.store(0);
        if (rec.on.exchange(true)) return r.reply.resolve(glass_recorder_status(rec));
        std::uint64_t generation = ++rec.generation;
        std::thread([shell, screen = app.service<platform::ScreenCapture>(), g, generation] {
            sampler(shell, screen, g, generation);
        }).detach();
        r.reply.resolve(glass_recorder_status(rec));
    });
    table.add("capture_glass_stats", Runs::Main, [](App& app, Request& r) {
        auto g = glass(app);
        if (!g) return r.reply.resolve(Json{{"cpu", nullptr}, {"ps_cpu", nullptr}, {"mem_mb", 0}, {"rec", nullptr}});
        std::lock_guard l(g->process_mutex);
        if (!g->processes) {
            g->processes = std::make_unique<platform::ProcessTable>();
            g->processes->refresh();
        }
        g->processes->refresh();
        r.reply.resolve(glass_stats(g->processes->processes(), platform::process_id(),
                                    platform::ProcessTable::logical_processors(), g->rec));
    });
}

void install_capture_glass(App& app) {
    if (app.service<GlassState>()) return;
    auto g = std::make_shared<GlassState>();
    app.services().add(g, "GlassState");
    app.on_exit([g] { g->rec.on.store(false); });
}

}  // namespace k4
