#include "shell/page_channel.h"

#include "core/caller_rules.h"
#include "shell/app_config.h"
#include "shell/dispatcher.h"

namespace k4 {

namespace {

class ResponderSink final : public ReplySink {
public:
    explicit ResponderSink(std::shared_ptr<platform::Responder> r) : r_(std::move(r)) {}
    void finish(Outcome outcome) override { r_->respond(channel_response(outcome)); }

private:
    std::shared_ptr<platform::Responder> r_;
};

bool is_json_type(const Headers& headers) {
    auto it = headers.find("content-type");
    if (it == headers.end()) return false;
    std::string_view t = it->second;
    return t.substr(0, t.find(';')) == "application/json";
}

Json point_json(const std::optional<platform::Point>& p) {
    if (!p) return nullptr;
    return Json{{"x", p->x}, {"y", p->y}};
}
Json extent_json(const std::optional<platform::Extent>& e) {
    if (!e) return nullptr;
    return Json{{"height", e->height}, {"width", e->width}};
}

}  // namespace

bool is_app_origin_page(const std::optional<std::string>& url) {
    if (!url) return false;
    std::string_view u = *url;
    constexpr std::string_view prefix = "lumivander://localhost";
    if (u.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = u.substr(prefix.size());
    // "lumivander://localhost:8080/…" or "lumivander://localhost.evil/…" are other origins.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

platform::ChannelResponse channel_response(const Outcome& o) {
    platform::ChannelResponse r;
    switch (o.kind) {
        case Outcome::Kind::Json:
            r.status = 200;
            r.content_type = "application/json";
            r.headers.emplace_back(kReplyKindHeader, "json");
            break;
        case Outcome::Kind::Bytes:
            r.status = 200;
            r.content_type = o.content_type.empty() ? "application/octet-stream" : o.content_type;
            r.headers.emplace_back(kReplyKindHeader, "bytes");
            break;
        case Outcome::Kind::Reject:
            r.status = 400;
            r.content_type = "application/json";
            r.headers.emplace_back(kReplyKindHeader, "reject");
            break;
    }
    r.headers.emplace_back("Cache-Control", "no-store");
    r.body = o.body;
    return r;
}

void handle_channel_request(App& app, platform::ChannelRequest c, std::shared_ptr<platform::Responder> responder) {
    Reply reply(std::make_shared<ResponderSink>(responder), c.path);
    // The channel is reachable from any page of the app's web context; only pages of the app
    // origin may use it, whatever CORS would later let them read.
    if (!is_app_origin_page(c.url)) {
        reply.reject_text("IPC_ORIGIN_DENIED");
        return;
    }
    if (c.method != "POST") {
        reply.reject_text("IPC_METHOD_DENIED");
        return;
    }
    Caller caller{c.label, c.url};

    constexpr std::string_view platform_prefix = "__k4/";
    if (std::string_view(c.path).substr(0, platform_prefix.size()) == platform_prefix) {
        std::string command = c.path.substr(platform_prefix.size());
        auto slash = command.find('/');
        if (slash != std::string::npos) command[slash] = '|';
        if (!platform_command_allowed(command, caller.label, true)) {
            reply.reject_text(platform_command_denied_text(command));
            return;
        }
        Json args = c.body.empty() ? Json::object() : parse_json(c.body);
        if (args.is_discarded() || !args.is_object()) {
            reply.reject_text(argument_error_text(command, "body", "不是 JSON 对象"));
            return;
        }
        run_platform_command(app, caller.label, command, args, std::move(reply));
        return;
    }

    Request r;
    r.caller = std::move(caller);
    r.command = c.path;
    r.headers = std::move(c.headers);
    if (is_json_type(r.headers)) {
        r.args = c.body.empty() ? Json() : parse_json(c.body);
        if (r.args.is_discarded()) {
            reply.reject_text(argument_error_text(r.command, "body", "不是有效的 JSON"));
            return;
        }
    } else {
        r.raw_body = true;
        r.raw = std::move(c.body);
    }
    r.reply = std::move(reply);
    dispatch_request(app, std::move(r));
}

void run_platform_command(App& app, const std::string& label, const std::string& command, const Json& args,
                          Reply reply) {
    if (auto refused = platform_caller_refusal(label, command, args)) {
        reply.reject_text(std::string(*refused));
        return;
    }
    auto shell = app.service<platform::WindowShell>();
    auto flag = [&](std::string_view key) -> std::optional<bool> {
        auto it = args.find(std::string(key));
        if (it == args.end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };

    if (command == "event|emit" || command == "event|emit_to") {
        auto ev = args.find("event");
        if (ev == args.end() || !ev->is_string() || ev->get<std::string>().empty()) {
            reply.reject_text(argument_error_text(command, "event", "需要事件名"));
            return;
        }
        Json payload = args.contains("payload") ? args["payload"] : Json();
        if (command == "event|emit_to") {
            auto t = args.find("target");
            if (t == args.end() || !t->is_string()) {
                reply.reject_text(argument_error_text(command, "target", "需要窗口标签"));
                return;
            }
            app.emit(t->get<std::string>(), ev->get<std::string>(), payload);
        } else if (shell) {
            // Page-to-page events go to every window; each page keeps only names it listens to.
            for (auto& l : shell->labels()) app.emit(l, ev->get<std::string>(), payload);
        }
        reply.resolve(Json());
        return;
    }
    if (command == "event|listen" || command == "event|unlisten") {
        // Listening is kept in the page; the shell delivers to the window either way.
        reply.resolve(Json());
        return;
    }
    if (command == "app|name") return reply.resolve(Json(app.identity().product_name));
    if (command == "app|version") return reply.resolve(Json(app.identity().version));
    if (command == "app|identifier") return reply.resolve(Json(app.identity().identifier));

    if (!shell) {
        reply.reject_text("窗口外壳不可用");
        return;
    }
    std::string_view op = std::string_view(command).substr(command.find('|') + 1);
    bool window_area = command.starts_with("window|");
    if (window_area && op == "cursor_position") return reply.resolve(point_json(shell->cursor_position()));
    if (window_area && op == "outer_position") return reply.resolve(point_json(shell->outer_position(label)));
    if (window_area && op == "inner_position") return reply.resolve(point_json(shell->inner_position(label)));
    if (window_area && op == "inner_size") return reply.resolve(extent_json(shell->inner_size(label)));
    if (window_area && op == "outer_size") return reply.resolve(extent_json(shell->outer_size(label)));
    if (window_area && op == "scale_factor") {
        auto s = shell->scale_factor(label);
        return reply.resolve(s ? Json(*s) : Json());
    }
    if (window_area && op == "is_visible") {
        auto v = shell->is_visible(label);
        return reply.resolve(v ? Json(*v) : Json());
    }
    if (window_area && op == "title") return reply.resolve(Json(label == "main" ? main_window_config().title : ""));
    if (window_area && op == "start_dragging") return reply.resolve(Json(shell->start_dragging(label)));
    if (window_area && op == "close") return reply.resolve(Json(shell->close(label)));
    if (window_area && op == "center") return reply.resolve(Json(shell->center(label)));
    if (window_area && (op == "set_always_on_top" || op == "set_focusable" || op == "set_ignore_cursor_events")) {
        auto on = flag("value");
        if (!on) {
            reply.reject_text(argument_error_text(command, "value", "需要布尔值"));
            return;
        }
        bool ok = op == "set_always_on_top" ? shell->set_always_on_top(label, *on)
                  : op == "set_focusable"   ? shell->set_focusable(label, *on)
                                            : shell->set_ignore_cursor_events(label, *on);
        return reply.resolve(Json(ok));
    }
    if (window_area && op == "available_monitors") {
        Json list = Json::array();
        if (auto ms = shell->monitors())
            for (auto& m : *ms)
                list.push_back({{"name", m.name ? Json(*m.name) : Json()},
                                {"position", {{"x", m.x}, {"y", m.y}}},
                                {"scaleFactor", m.scale},
                                {"size", {{"height", m.height}, {"width", m.width}}}});
        return reply.resolve(list);
    }
    // Granted but not built in this shell: say so rather than pretend.
    reply.reject_text(not_found_text(command));
}

}  // namespace k4
