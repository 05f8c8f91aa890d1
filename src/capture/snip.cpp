/*
 * Takes a screenshot of a region the user draws: hides the main window, lays one overlay over each
 * monitor, turns the box drawn in one of them into screen pixels, reads these and sends them to
 * the main page as a base64 PNG. The session, guarded by the state's mutex, holds the monitors and
 * whether the main window was visible. An overlay's label carries its index into that monitor
 * list, which is how a finish finds its scale and origin. Success, failure, cancel and the loss of
 * the last overlay all end in snip_end_session, which takes the session, closes the overlays and
 * emits "snip:done".
 */
#include "capture/snip.h"

#include <png.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "capture/capture_glass.h"
#include "core/app.h"
#include "core/log.h"
#include "platform/screen_capture.h"
#include "platform/window_shell.h"
#include "shell/topmost.h"
#include "shell/window_events.h"
#include "shell/window_host.h"

namespace k4 {

namespace {

constexpr std::string_view kStaleLine = "[截图] 上次的截图会话没收干净（窗口已经不在了），清掉后重新开始";

std::string overlay_label(std::size_t i) { return "snip-" + std::to_string(i); }

Json code_reply(std::string_view code) { return Json{{"ok", false}, {"error", std::string(code)}}; }

// Rounds half away from zero, saturating to the 32-bit range; NaN is 0.
std::int64_t round_sat(double v) {
    // NaN would pass both limit tests below as false and reach the cast, which is undefined for
    // it. Otherwise 2.5 gives 3, −2.5 gives −3 and 1e12 gives 2147483647.
    if (std::isnan(v)) return 0;
    double r = std::round(v);
    if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int64_t>(r);
}

std::int32_t sat32(std::int64_t v) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::shared_ptr<SnipState> snip_state(App& app) { return app.service<SnipState>(); }

bool any_overlay(platform::WindowShell& shell) {
    for (std::size_t i = 0; i < kSnipMaxMonitors; ++i)
        if (shell.exists(overlay_label(i))) return true;
    return false;
}

std::string base64(const std::string& bytes) {
    // The length counts the terminating NUL that sodium writes: 3 bytes need 5 characters here and
    // leave 4 after the cut.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Leaves windows out of the screen's reads for as long as it lives.
class LeftOut {
public:
    // The list is held by reference, so it must outlive this object. Without a screen both ends do
    // nothing.
    LeftOut(platform::ScreenCapture* screen, const std::vector<std::uint64_t>& windows) : screen_(screen), windows_(windows) {
        if (screen_)
            for (auto w : windows_) screen_->set_excluded(w, true);
    }
    // Runs on an exception too, so a failed read does not leave the windows excluded.
    ~LeftOut() {
        if (screen_)
            for (auto w : windows_) screen_->set_excluded(w, false);
    }
    // A copy would end the exclusion when it died, while the original still relied on it.
    LeftOut(const LeftOut&) = delete;
    LeftOut& operator=(const LeftOut&) = delete;

private:
    platform::ScreenCapture* screen_;
    const std::vector<std::uint64_t>& windows_;
};

bool build_overlay(platform::WindowShell& shell, std::size_t i, std::size_t count, const SnipMonitor& m,
                   const std::optional<platform::Point>& cursor) {
    platform::WindowOptions o;
    o.label = overlay_label(i);
    o.url = app_page_url(kSnipPage);
    o.title = "截图当参考图";
    o.decorations = false;
    o.transparent = true;
    o.always_on_top = true;
    o.resizable = false;
    o.skip_taskbar = true;
    // Created hidden and shown only after it has been placed, so it does not appear at a wrong
    // spot first.
    o.visible = false;
    o.focus_on_create = false;
    o.file_drop = false;
    // The creation size is divided by the scale, 1920 at 1.25 giving 1536; the exact physical
    // bounds follow once the window exists.
    o.width = int(m.width / std::max(m.scale, 0.1));
    o.height = int(m.height / std::max(m.scale, 0.1));
    o.start_script = snip_start_script(count, i);
    if (!shell.create_window(o)) return false;
    (void)shell.set_outer_position(o.label, m.x, m.y);
    (void)shell.set_outer_size(o.label, m.width, m.height);
    (void)shell.show(o.label);
    // The overlay under the pointer gets the keyboard, and with an unreadable pointer the first
    // one does. Right and bottom edges are left out, so neighbouring monitors do not both claim
    // it.
    bool focused = cursor ? (m.x <= cursor->x && cursor->x < double(m.x) + m.width && m.y <= cursor->y &&
                             cursor->y < double(m.y) + m.height)
                          : i == 0;
    if (focused) (void)shell.focus(o.label);
    return true;
}

void start(App& app, Request& r) {
    if (r.caller.label != "main") return r.reply.resolve(code_reply("SNIP_CALLER_DENIED"));
    auto state = snip_state(app);
    auto shell = app.service<platform::WindowShell>();
    if (!state || !shell) return r.reply.resolve(code_reply("SNIP_WINDOW_FAILED"));

    std::optional<SnipSession> stale;
    {
        std::lock_guard l(state->mutex);
        if (state->session) {
            // A session with a living overlay is in use. One without any is a leftover, and is
            // moved out here so that the shell calls for it happen after the lock is released.
            if (any_overlay(*shell)) return r.reply.resolve(code_reply("SNIP_BUSY"));
            stale = std::move(state->session);
            state->session.reset();
        }
    }
    if (stale) {
        print_out(kStaleLine);
        // Shown again before its visibility is read below; otherwise the new session would record
        // the window as hidden and not bring it back at the end.
        if (stale->main_was_visible) (void)shell->show("main");
    }

    auto listed = shell->monitors();
    // Monitors are checked before the main window is hidden, so these two refusals leave nothing
    // to undo.
    if (!listed) return r.reply.resolve(code_reply("SNIP_MONITORS: 窗口系统没有给出显示器列表"));
    SnipSession session;
    for (const auto& m : *listed) {
        if (session.monitors.size() == kSnipMaxMonitors) break;
        session.monitors.push_back({m.scale, m.x, m.y, m.width, m.height});
    }
    if (session.monitors.empty()) return r.reply.resolve(code_reply("SNIP_NO_MONITOR"));

    if (shell->exists("main")) {
        // Remembered before the hide. A visibility that cannot be read counts as hidden.
        session.main_was_visible = shell->is_visible("main").value_or(false);
        (void)shell->hide("main");
    }
    // The session is moved into the shared state next, so the loop below works on its own copy.
    auto monitors = session.monitors;
    {
        std::lock_guard l(state->mutex);
        // Stored before the first overlay exists, so an overlay that finishes or is destroyed
        // early finds its session.
        state->session = std::move(session);
    }

    auto cursor = shell->cursor_position();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (!build_overlay(*shell, i, monitors.size(), monitors[i], cursor)) {
            Json failed = code_reply("SNIP_WINDOW_FAILED");
            // One missing overlay ends the whole session: those already built are closed and the
            // main window returns. The failure goes out both as the event and as this command's
            // reply.
            snip_end_session(app, failed);
            return r.reply.resolve(failed);
        }
    }
    r.reply.resolve(Json{{"ok", true}, {"monitors", monitors.size()}});
}

void finish(App& app, Request& r) {
    Args a(r);
    double x = a.number("x"), y = a.number("y"), w = a.number("w"), h = a.number("h");
    if (a.rejected(r)) return;
    auto index = snip_caller_index(r.caller.label);
    if (!index) return r.reply.resolve(code_reply("SNIP_CALLER_DENIED"));
    auto state = snip_state(app);
    std::optional<SnipRect> rect;
    if (state) {
        std::lock_guard l(state->mutex);
        // The label may hold any number, so the index is tested against this session's monitors
        // before it is used.
        if (state->session && *index < state->session->monitors.size())
            rect = snip_map_box(state->session->monitors[*index], x, y, w, h);
    }
    if (!rect) {
        Json none = code_reply("SNIP_NO_SESSION");
        // Called even without a session, since it still closes the overlay that asked and shows
        // the main window.
        snip_end_session(app, none);
        return r.reply.resolve(none);
    }
    // Measured in physical pixels after the mapping. The session and its overlays stay, so the
    // user can draw again.
    if (rect->width < 8 || rect->height < 8) return r.reply.resolve(code_reply("SNIP_TOO_SMALL"));

    // The overlays leave the screen at once for the user; the read itself never waits for
    // that. An unmap reaches the screen only once the compositor has painted the frame without
    // them, and no X request answers when that has happened: a loaded machine left the dimmed
    // overlay in the picture after any fixed pause. So the read leaves the overlays out and
    // takes what lies beneath them from the windows' own contents.
    auto shell = app.service<platform::WindowShell>();
    std::vector<std::uint64_t> overlays;
    if (shell)
        for (std::size_t i = 0; i < kSnipMaxMonitors; ++i) {
            if (!shell->exists(overlay_label(i))) continue;
            // The id is asked for before the hide, and the exclusion needs it afterwards. An
            // overlay without one is hidden all the same.
            if (auto id = shell->native_id(overlay_label(i))) overlays.push_back(*id);
            (void)shell->hide(overlay_label(i));
        }

    auto screen = app.service<platform::ScreenCapture>();
    Json payload;
    // Whatever the read or the encoding throws becomes a failure payload, so the session is still
    // ended below.
    try {
        auto png = run_blocking(app.exec(), [&] {
            // Lives in the same scope as the read, so the overlays are excluded for the capture
            // and its encoding and no longer.
            LeftOut left_out(screen.get(), overlays);
            return capture_rect_png(screen.get(), *rect);
        });
        if (png)
            payload = Json{{"ok", true}, {"imageBase64", base64(*png)}, {"mime", "image/png"}, {"width", rect->width},
                           {"height", rect->height}};
        else
            payload = code_reply(png.error());
    } catch (...) {
        payload = code_reply("SNIP_CAPTURE_FAILED");
    }
    snip_end_session(app, payload);
    // The overlay learns only whether it worked; the image itself goes to the main page with the
    // event.
    r.reply.resolve(Json{{"ok", payload["ok"]}});
}

}  // namespace

SnipRect snip_map_box(const SnipMonitor& m, double x, double y, double w, double h) {
    const double s = m.scale;
    // Scales one axis and keeps it on the monitor. At scale 1.5, offset 100 and size 200 on a
    // monitor starting at 1920 give position 2070 and length 300. On a 1000-pixel axis at scale 1,
    // offset 999 and size 50 leave a length of 1.
    auto axis = [s](double offset, double size, std::uint32_t extent, std::int32_t origin, std::int32_t& pos,
                    std::int32_t& len) {
        // An extent of 0 counts as 1, because clamp needs its lower limit not to exceed the upper
        // one.
        std::int64_t limit = std::max<std::int64_t>(extent, 1);
        std::int64_t o = std::clamp<std::int64_t>(round_sat(std::max(offset, 0.0) * s), 0, limit - 1);
        std::int64_t n = std::clamp<std::int64_t>(round_sat(size * s), 1, limit - o);
        pos = sat32(std::int64_t(origin) + o);
        len = static_cast<std::int32_t>(n);
    };
    SnipRect r;
    axis(x, w, m.width, m.x, r.x, r.width);
    axis(y, h, m.height, m.y, r.y, r.height);
    return r;
}

std::optional<std::size_t> snip_caller_index(std::string_view label) {
    if (label.size() <= 5 || !label.starts_with("snip-")) return std::nullopt;
    std::string_view rest = label.substr(5);
    // One leading plus is accepted, so "snip-+2" gives 2, and leading zeros are too. A plus alone
    // is not a number.
    if (rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::size_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        std::size_t digit = std::size_t(c - '0');
        // Tested before the multiplication, so a number too long for size_t is refused and does
        // not wrap round to a small index.
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string snip_start_script(std::size_t count, std::size_t index) {
    return "window.__SNIP__=" + dump_json(Json{{"count", count}, {"index", index}}) + ";";
}

Result<std::string> encode_png_rgb(const std::string& rgb, unsigned width, unsigned height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // The first pass has no buffer and only finds the size; the second one writes. Rows are packed
    // at three bytes a pixel, so `rgb` must hold width × height × 3 bytes.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), png_int_32(width * 3), nullptr)) {
        std::string why = image.message;
        png_image_free(&image);
        return fail("SNIP_ENCODE_FAILED: " + why);
    }
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), png_int_32(width * 3), nullptr)) {
        std::string why = image.message;
        png_image_free(&image);
        return fail("SNIP_ENCODE_FAILED: " + why);
    }
    // The second pass sets the size to the bytes written, so the string is cut to that.
    out.resize(size);
    return out;
}

Result<std::string> capture_rect_png(platform::ScreenCapture* screen, const SnipRect& rect) {
    if (!screen) return fail("SNIP_CAPTURE_FAILED: GetDC");
    // Tested before the casts, which would turn a negative length into a huge unsigned one.
    if (rect.width <= 0 || rect.height <= 0) return fail("SNIP_CAPTURE_FAILED: BitBlt/GetDIBits");
    auto w = static_cast<unsigned>(rect.width), h = static_cast<unsigned>(rect.height);
    auto img = screen->read(rect.x, rect.y, w, h);
    if (!img) return fail("SNIP_CAPTURE_FAILED: BitBlt/GetDIBits");
    std::size_t pixels = std::size_t(w) * h;
    // The loop below trusts these sizes, so a picture of another size or a short buffer is
    // refused.
    if (img->width != w || img->height != h || img->bgra.size() < pixels * 4)
        return fail("SNIP_CAPTURE_FAILED: buffer");
    std::string rgb(pixels * 3, '\0');
    for (std::size_t i = 0; i < pixels; ++i) {
        // The source is blue, green, red and an unused byte: 10, 20, 30, 0 becomes 30, 20, 10.
        rgb[i * 3] = img->bgra[i * 4 + 2];
        rgb[i * 3 + 1] = img->bgra[i * 4 + 1];
        rgb[i * 3 + 2] = img->bgra[i * 4];
    }
    return encode_png_rgb(rgb, w, h);
}

void snip_end_session(App& app, const Json& payload) {
    std::optional<SnipSession> session;
    if (auto state = snip_state(app)) {
        std::lock_guard l(state->mutex);
        // Taken out under the lock, which is released before the windows close. Their destroy
        // events then find no session and do not end it a second time.
        session = std::move(state->session);
        state->session.reset();
    }
    if (auto shell = app.service<platform::WindowShell>()) {
        // Goes through every possible label, not the session's count, so leftovers are closed when
        // there is no session.
        for (std::size_t i = 0; i < kSnipMaxMonitors; ++i)
            if (shell->exists(overlay_label(i))) (void)shell->close(overlay_label(i));
        // Without a session nobody knows whether the main window was hidden for a snip, so it is
        // shown.
        if (!session || session->main_was_visible) (void)shell->show("main");
    }
    app.emit("main", "snip:done", payload);
}

void on_snip_window_event(App& app, const std::string& label, platform::WindowEvent event) {
    if (event != platform::WindowEvent::Destroyed || !snip_caller_index(label)) return;
    auto state = snip_state(app);
    auto shell = app.service<platform::WindowShell>();
    if (!state || !shell) return;
    {
        std::lock_guard l(state->mutex);
        if (!state->session) return;
        for (std::size_t i = 0; i < kSnipMaxMonitors; ++i)
            if (overlay_label(i) != label && shell->exists(overlay_label(i))) return;
    }
    snip_end_session(app, Json{{"cancelled", true}});
}

void register_snip_commands(CommandTable& table) {
    table.add("snip_foreground", Runs::Main, [](App& app, Request& r) {
        r.reply.resolve(Json{{"ok", true}, {"kind", std::string(foreground_window_kind(app))}, {"supported", true}});
    });
    table.add("snip_start", Runs::Task, start);
    table.add("snip_finish", Runs::Task, finish);
    table.add("snip_cancel", Runs::Task, [](App& app, Request& r) {
        const auto& label = r.caller.label;
        if (label.size() < 5 || !label.starts_with("snip-")) return r.reply.resolve(code_reply("SNIP_CALLER_DENIED"));
        // Works without a session as well, so an overlay left behind can still be closed.
        snip_end_session(app, Json{{"cancelled", true}});
        r.reply.resolve(Json{{"ok", true}});
    });
}

void install_capture(App& app) {
    // An existing state is kept, so a session already stored in it is not lost.
    if (!app.service<SnipState>()) app.services().add(std::make_shared<SnipState>(), "SnipState");
    install_capture_glass(app);
    add_window_event_listener(app, on_snip_window_event);
}

}  // namespace k4
