#include "cache/editor_window.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>

#include "cache/overlay_state.h"
#include "core/app.h"
#include "core/atomic_file.h"
#include "core/ids.h"
#include "platform/os.h"

namespace k4 {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLabel = "editor";
constexpr auto kReceiptWait = std::chrono::seconds(120);
constexpr auto kFrameWait = std::chrono::milliseconds(1500);

Json stale_reply(std::string_view text) {
    return Json{{"code", "SILHOUETTE_EDITOR_STALE"}, {"error", std::string(text)}, {"ok", false}};
}

Json session_of(const Json& payload) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find("editorSession");
    return it == payload.end() ? Json(nullptr) : *it;
}

bool session_is(const Json& payload, const std::string& session) {
    Json s = session_of(payload);
    return s.is_string() && s.get<std::string>() == session;
}

// A saved size: a non-negative integer, its low 32 bits.
std::optional<unsigned> saved_size(const Json& saved, const char* key) {
    if (!saved.is_object()) return std::nullopt;
    auto it = saved.find(key);
    if (it == saved.end()) return std::nullopt;
    if (it->is_number_unsigned()) return static_cast<unsigned>(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<unsigned>(it->get<std::int64_t>());
    return std::nullopt;
}

// A saved corner: an integer that fits a signed 64-bit value, its low 32 bits, signed.
std::optional<int> saved_corner(const Json& saved, const char* key) {
    if (!saved.is_object()) return std::nullopt;
    auto it = saved.find(key);
    if (it == saved.end()) return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned())
        return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->get<std::int64_t>())));
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<int>(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
    return std::nullopt;
}

unsigned fit_size(std::optional<unsigned> saved, unsigned area, double share, unsigned minimum) {
    unsigned v = saved ? *saved : static_cast<unsigned>(std::trunc(static_cast<double>(area) * share));
    if (v < std::min(minimum, area)) v = minimum;
    return std::min(v, area);
}

int fit_corner(std::optional<int> saved, int start, unsigned area, unsigned size) {
    const std::int64_t lo = start;
    const std::int64_t hi = static_cast<std::int64_t>(start) + static_cast<std::int64_t>(area) - static_cast<std::int64_t>(size);
    std::int64_t v = saved ? *saved : lo + (static_cast<std::int64_t>(area) - static_cast<std::int64_t>(size)) / 2;
    return static_cast<int>(std::clamp(v, lo, std::max(lo, hi)));
}

Json read_bounds(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::stringstream ss;
    ss << in.rdbuf();
    Json j = Json::parse(ss.str(), nullptr, false);
    return j.is_discarded() ? Json(nullptr) : j;
}

// The close goes ahead: keep the outer corner and size for the next opening.
void save_bounds(App& app, const fs::path& path) {
    auto shell = app.service<platform::WindowShell>();
    if (!shell) return;
    // A maximised window's bounds are the work area's: keep the user's own place instead.
    if (auto maximized = shell->is_maximized(kLabel); maximized && *maximized) return;
    auto pos = shell->outer_position(kLabel);
    auto size = shell->outer_size(kLabel);
    if (!pos || !size) return;
    OrderedJson j;
    j["height"] = static_cast<unsigned>(std::lround(size->height));
    j["width"] = static_cast<unsigned>(std::lround(size->width));
    j["x"] = static_cast<int>(std::lround(pos->x));
    j["y"] = static_cast<int>(std::lround(pos->y));
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    (void)write_file_atomic(path, dump_json(j));
}

}  // namespace

EditorPlacement place_editor(const platform::MonitorInfo& m, const Json& saved) {
    EditorPlacement p;
    p.width = fit_size(saved_size(saved, "width"), m.work_width, 0.7, 900);
    p.height = fit_size(saved_size(saved, "height"), m.work_height, 0.75, 620);
    p.x = fit_corner(saved_corner(saved, "x"), m.work_x, m.work_width, p.width);
    p.y = fit_corner(saved_corner(saved, "y"), m.work_y, m.work_height, p.height);
    return p;
}

fs::path editor_bounds_path(const App& app) {
    auto base = platform::xdg_config_home();
    return base.value_or(fs::path()) / app.identity().identifier / "editor-window-bounds.json";
}

Json editor_open(App& app, const Caller& caller, const Json& payload, std::chrono::milliseconds frame_wait) {
    if (caller.label != "main") return error_reply("EDITOR_CALLER_DENIED");
    auto shell = app.service<platform::WindowShell>();
    if (payload.is_object() && payload.value("focusOnly", Json(false)) == Json(true)) {
        bool existing = shell && shell->exists(kLabel);
        if (existing) {
            (void)shell->show(kLabel);
            (void)shell->focus(kLabel);
        }
        return Json{{"existing", existing}, {"ok", true}};
    }
    auto overlay = app.state<OverlayState>();
    if (!overlay) return error_reply("编辑窗口状态不可用");
    std::optional<PendingEditorSave> replaced;
    {
        auto d = overlay->data.lock();
        if (session_of(d->editor_payload) != session_of(payload) && d->pending_editor_save) {
            replaced = std::move(d->pending_editor_save);
            d->pending_editor_save.reset();
        }
        d->editor_payload = payload;
        d->editor_close_allowed = false;
    }
    if (replaced) replaced->reply.set_value(stale_reply("编辑会话已切换"));
    if (!shell) return error_reply("窗口外壳不可用");

    // Set for a window shown before the window manager framed it (see the end).
    bool unframed = false;
    EditorPlacement at{};
    const auto frame = [&]() -> std::pair<unsigned, unsigned> {
        auto outer = shell->outer_size(kLabel);
        auto inner = shell->inner_size(kLabel);
        if (!outer || !inner || outer->width < inner->width || outer->height < inner->height) return {0, 0};
        return {static_cast<unsigned>(std::lround(outer->width - inner->width)),
                static_cast<unsigned>(std::lround(outer->height - inner->height))};
    };
    const auto size_without = [&](std::pair<unsigned, unsigned> f) {
        return shell->set_outer_size(kLabel, at.width > f.first ? at.width - f.first : at.width,
                                     at.height > f.second ? at.height - f.second : at.height);
    };
    if (!shell->exists(kLabel)) {
        auto monitor = shell->current_monitor("main");
        if (!monitor) monitor = shell->primary_monitor();
        if (!monitor) return error_reply("没有可用显示器");
        if (!platform::xdg_config_home()) return error_reply("无法确定应用数据目录（HOME 未设置）");
        at = place_editor(*monitor, read_bounds(editor_bounds_path(app)));

        platform::WindowOptions o;
        o.label = kLabel;
        o.url = "lumivander://localhost/silhouette-editor.html";
        o.title = "剪影素材编辑器";
        o.visible = false;
        if (!shell->create_window(o)) return error_reply("编辑窗口创建失败");
        if (!shell->set_outer_position(kLabel, at.x, at.y)) return error_reply("编辑窗口无法移动");
        // The bounds file holds the outer size, but sizing sets the content: take off the
        // frame measured on this window, or the window grows by its frame at every opening.
        const auto before = frame();
        if (!size_without(before)) return error_reply("编辑窗口无法调整大小");
        if (!shell->show(kLabel)) return error_reply("编辑窗口无法显示");
        unframed = before == std::pair<unsigned, unsigned>{0, 0};
    }
    (void)shell->focus(kLabel);
    app.emit(kLabel, "editor:data", payload);
    // A window shown before it had a frame gets its frame from the window manager when it is
    // mapped; once it is there, the size is set again without it (the page has its data by then).
    if (unframed && frame_wait.count() > 0) {
        const auto until = std::chrono::steady_clock::now() + frame_wait;
        bool resized = false;
        while (std::chrono::steady_clock::now() < until && shell->exists(kLabel)) {
            if (!resized) {
                const auto f = frame();
                if (f != std::pair<unsigned, unsigned>{0, 0}) resized = size_without(f);
            } else if (auto outer = shell->outer_size(kLabel);
                       outer && std::lround(outer->width) == at.width && std::lround(outer->height) == at.height) {
                break;  // the window manager has applied it: a close from now on saves these bounds
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return Json{{"ok", true}};
}

Json editor_close(App& app, const Caller& caller, const Json& editor_session) {
    if (caller.label != "editor" && caller.label != "main") return error_reply("EDITOR_CALLER_DENIED");
    auto overlay = app.state<OverlayState>();
    if (!overlay) return error_reply("编辑窗口状态不可用");
    {
        auto d = overlay->data.lock();
        if (!editor_session.is_null()) {
            if (!editor_session.is_string() || !session_is(d->editor_payload, editor_session.get<std::string>()))
                return stale_reply("编辑会话已切换");
        }
        d->editor_close_allowed = true;
    }
    auto shell = app.service<platform::WindowShell>();
    if (shell && shell->exists(kLabel)) (void)shell->close(kLabel);
    return Json{{"ok", true}};
}

Json editor_save(App& app, const Caller& caller, const Json& payload, std::chrono::milliseconds receipt_wait) {
    if (caller.label != "editor") return error_reply("EDITOR_CALLER_DENIED");
    auto overlay = app.state<OverlayState>();
    if (!overlay) return error_reply("编辑窗口状态不可用");
    const std::string request_id = uuid_v4();
    std::future<Json> answer;
    {
        Json s = session_of(payload);
        const std::string session = s.is_string() ? s.get<std::string>() : std::string();
        auto d = overlay->data.lock();
        if (session.empty() || !session_is(d->editor_payload, session)) return stale_reply("编辑窗口已过期，请重新打开");
        if (d->pending_editor_save) return error_reply("正在保存，请等待完成");
        PendingEditorSave pending{request_id, session, {}};
        answer = pending.reply.get_future();
        d->pending_editor_save = std::move(pending);
    }
    auto forget = [&] {
        auto d = overlay->data.lock();
        if (d->pending_editor_save && d->pending_editor_save->request_id == request_id) d->pending_editor_save.reset();
    };
    Json event = payload;
    event["_editorRequestId"] = request_id;
    auto shell = app.service<platform::WindowShell>();
    if (!shell || !shell->exists("main")) {
        forget();
        return error_reply("主窗口暂时无法接收保存，编辑内容已保留，请稍后重试");
    }
    app.emit("main", "editor:saved", event);
    if (answer.wait_for(receipt_wait) == std::future_status::ready) {
        try {
            return answer.get();
        } catch (const std::future_error&) {
            // Dropped unanswered: the same as no receipt.
        }
    }
    forget();
    return error_reply("保存回执未返回，编辑内容已保留，请检查主窗口后重试");
}

Json editor_saved(App& app, const Caller& caller, const std::string& request_id, const std::string& editor_session,
                  const Json& result) {
    if (caller.label != "main") return error_reply("EDITOR_CALLER_DENIED");
    auto overlay = app.state<OverlayState>();
    if (!overlay) return error_reply("EDITOR_SAVE_ID_MISMATCH");
    auto d = overlay->data.lock();
    auto& pending = d->pending_editor_save;
    if (!pending || pending->request_id != request_id || pending->editor_session != editor_session)
        return error_reply("EDITOR_SAVE_ID_MISMATCH");
    PendingEditorSave taken = std::move(*pending);
    pending.reset();
    Json value;
    if (!session_is(d->editor_payload, editor_session)) {
        value = stale_reply("编辑会话已切换");
    } else if (result.is_object() && result.value("ok", Json(false)) == Json(true)) {
        value = result;
    } else {
        Json err = result.is_object() ? result.value("error", Json(nullptr)) : Json(nullptr);
        Json code = result.is_object() ? result.value("code", Json(nullptr)) : Json(nullptr);
        value = Json{{"code", code}, {"error", err.is_string() ? err : Json("保存未完成，编辑内容已保留")}, {"ok", false}};
    }
    taken.reply.set_value(std::move(value));
    return Json{{"ok", true}};
}

std::optional<bool> on_editor_close_requested(App& app, const std::string& label) {
    if (label != kLabel) return std::nullopt;
    bool allowed = true;
    if (auto overlay = app.state<OverlayState>()) allowed = overlay->data.lock()->editor_close_allowed;
    if (!allowed) {
        app.emit(kLabel, "editor:request-close", Json::object());
        return false;
    }
    save_bounds(app, editor_bounds_path(app));
    return true;
}

void on_editor_window_event(App& app, const std::string& label, platform::WindowEvent event) {
    if (label != kLabel || event != platform::WindowEvent::Destroyed) return;
    std::optional<PendingEditorSave> pending;
    if (auto overlay = app.state<OverlayState>()) {
        auto d = overlay->data.lock();
        pending = std::move(d->pending_editor_save);
        d->pending_editor_save.reset();
    }
    if (pending) pending->reply.set_value(error_reply("编辑窗口已关闭"));
}

void register_editor_commands(CommandTable& table) {
    table.add("editor_open", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        Json payload = a.value("payload");
        if (a.rejected(r)) return;
        r.reply.resolve(editor_open(app, r.caller, payload, kFrameWait));
    });
    table.add("editor_close", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        // Optional: a close without a session closes whatever editor is open.
        auto session = a.opt_text("editorSession");
        if (a.rejected(r)) return;
        r.reply.resolve(editor_close(app, r.caller, session ? Json(*session) : Json()));
    });
    table.add("editor_save", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        Json payload = a.value("payload");
        if (a.rejected(r)) return;
        r.reply.resolve(editor_save(app, r.caller, payload, kReceiptWait));
    });
    table.add("editor_saved", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        std::string id = a.text("requestId");
        std::string session = a.text("editorSession");
        Json result = a.value("result");
        if (a.rejected(r)) return;
        r.reply.resolve(editor_saved(app, r.caller, id, session, result));
    });
}

}  // namespace k4
