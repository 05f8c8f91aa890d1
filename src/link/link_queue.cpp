#include "link/link_queue.h"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_set>

#include "core/app.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/command.h"
#include "core/log.h"
#include "core/text.h"
#include "link/link.h"
#include "link/photoshop.h"
#include "link/uxp_installer.h"

namespace k4 {

namespace {
// The names without the ps prefix are the previous plug-in generation's names for the same
// operations; older pages still send them.
constexpr std::string_view kWhitelistText = R"([
"ps.returnProbe.snapshot","ps.returnProbe.run","ps.preset.prepare","ps.graphics.installPack",
"ps.graphics.listPacks","ps.doc.info","ps.doc.listOpen","ps.doc.create",
"ps.doc.select","ps.doc.export","ps.doc.exportAll","ps.doc.open",
"ps.doc.exportCheckpoint","ps.doc.canvasThumb","ps.selection.rect","ps.selection.capture",
"ps.regions.capture","ps.regions.frame","ps.seam.review","ps.seam.focus",
"ps.seam.focusCandidate","ps.view.focusRegion","ps.selection.captureRef","ps.selection.recaptureRef",
"ps.selection.captureForChat","ps.assistant.capture","ps.assistant.viewState","ps.assistant.applySelection",
"ps.assistant.selectShapes","ps.selection.restore","ps.selection.clear","ps.selection.ops",
"captureRefImage","recaptureRefImage","captureForChat","restoreSelectionFromHistory",
"probeSelectionRect","syncMarqueeAspect","importMarqueePresets","getDocInfo",
"fetchOpenDocs","listDocuments","activateDocument","ps.marquee.sync",
"ps.marquee.import","ps.layer.list","ps.layer.select","ps.layer.create",
"ps.layer.rename","ps.layer.delete","ps.layer.visibility","ps.layer.opacity",
"ps.layer.solo","ps.layer.gotoMask","gotoLayerMask","soloLayer",
"conversationLayerVisibility","collapseAllGroups","ps.layer.place","ps.layer.properties",
"ps.layer.placeBatch","ps.layer.applyMask","ps.layer.putPixels","ps.layer.placeClipped",
"ps.group.addTo","ps.group.create","ps.group.soloOwned","ps.group.showOwned",
"ps.group.stampProbe","ps.mask.feather","ps.mask.magentaFix","ps.adj.curves",
"ps.mask.applyStamp","ps.mask.applyGroup","ps.matting.applyMask","ps.channel.list",
"ps.channel.visibility","ps.seam.capture","ps.seam.apply"
])";

const std::unordered_set<std::string>& whitelist_set() {
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> s;
        for (auto& v : parse_json(kWhitelistText)) s.insert(v.get<std::string>());
        return s;
    }();
    return set;
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
}  // namespace

const std::string& photoshop_action_whitelist() {
    static const std::string compact = dump_json(parse_json(kWhitelistText));
    return compact;
}

bool is_whitelisted_action(std::string_view action) { return whitelist_set().contains(std::string(action)); }

Result<LinkCommand> enqueue_link_command(LinkState& link, std::string_view action, Json params) {
    std::string name = trim_unicode(action);
    if (name.empty()) return fail("链路 action 不能为空");
    // Refused names use no counter value, so ids stay dense for what was really queued.
    if (!is_whitelisted_action(name)) return fail("链路 action 不在 Photoshop 白名单内");
    std::uint64_t n = link.request_counter.fetch_add(1) + 1;
    LinkCommand c;
    std::uint64_t t = now_unix_ms();
    c.request_id = fmt::format("link-{}-{}", t, n);
    c.action = std::move(name);
    c.created_at = rfc3339_utc(t);
    LinkCommand queued = c;
    queued.params = params.is_object() ? std::move(params) : Json::object();
    std::vector<std::shared_ptr<ParkedPoll>> polls;
    {
        std::lock_guard lock(link.queue_mutex);
        link.queue.push_back(std::move(queued));
        polls = link.waiting_polls;
    }
    // The first poll still waiting is answered from here; every poll wakes all the same (an
    // answered one to close its connection, the others to take what is left, if anything).
    bool answered = false;
    for (auto& p : polls) {
        if (!answered) {
            std::lock_guard l(p->m);
            if (p->open && p->answer && p->answer()) {
                p->open = false;
                p->answered.store(true);
                answered = true;
            }
        }
        p->bell->ring();
    }
    link.queue_cv.notify_all();
    return c;
}

Json link_command_summary(const LinkCommand& c) {
    return Json{{"requestId", c.request_id}, {"action", c.action}, {"createdAt", c.created_at}};
}

Json link_command_wire(const LinkCommand& c) {
    return Json{{"requestId", c.request_id}, {"action", c.action}, {"params", c.params}, {"createdAt", c.created_at}};
}

Json link_command_wire(LinkCommand&& c) {
    return Json{{"requestId", std::move(c.request_id)}, {"action", std::move(c.action)}, {"params", std::move(c.params)},
                {"createdAt", std::move(c.created_at)}};
}

Json bridge_status_json(const BridgeStatus& s) {
    return Json{{"connected", s.connected},
                {"clientId", opt_text(s.client_id)},
                {"bridgeVersion", opt_text(s.bridge_version)},
                {"lastReadyAt", opt_text(s.last_ready_at)},
                {"lastEventAt", opt_text(s.last_event_at)},
                {"lastPollAt", opt_text(s.last_poll_at)}};
}

Json link_status_reply(LinkState& link) {
    Json ids = Json::array();
    {
        std::lock_guard lock(link.queue_mutex);
        for (auto& c : link.queue) ids.push_back(c.request_id);
    }
    std::string session_id;
    {
        std::lock_guard lock(link.session_mutex);
        session_id = link.session.session_id;
    }
    BridgeStatus status = *link.status.lock();
    return Json{{"ok", link.listener_running.load()},
                {"port", kBridgePort},
                {"queued", ids.size()},
                {"queuedIds", std::move(ids)},
                {"sessionId", std::move(session_id)},
                {"bridge", bridge_status_json(status)}};
}

std::uint64_t clamp_poll_ms(std::uint64_t value) { return std::clamp(value, kMinPollMs, kMaxPollMs); }

namespace {
// The payload's own fields are arguments too: a missing or mistyped action is refused by the
// frame before anything is queued, like any other malformed argument.
std::optional<std::string> payload_error(const Request& r, const Json& payload) {
    auto it = payload.find("action");
    if (it == payload.end() || it->is_null()) return argument_error_text(r.command, "payload.action", "缺少这个参数");
    if (!it->is_string()) return argument_error_text(r.command, "payload.action", "需要文字");
    return std::nullopt;
}
}  // namespace

CaptureFiles link_kept_files(std::shared_ptr<LinkState> link) {
    return CaptureFiles{
        [link](std::string_view id) {
            CaptureFile f = link->captures.read(id);
            return f ? f : link->results.read(id);
        },
        [link](std::string_view role, std::string png) {
            // Its own prefix: a plug-in's request id never starts with it.
            const std::string job = "result-" + std::to_string(++link->result_counter);
            return link->results.put(job, role, std::move(png));
        }};
}

Result<Json> link_payload_from_bytes(std::string_view body, const CaptureFiles* kept) {
    if (body.size() < 4) return fail("传回数据不完整");
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<unsigned char>(body[i])) << (8 * i);
    if (len > body.size() - 4) return fail("传回数据不完整");
    Json head = parse_json(body.substr(4, len));
    if (!head.is_object() || !head.contains("payload") || !head["payload"].is_object())
        return fail("传回数据缺少 payload");
    Json payload = std::move(head["payload"]);
    const Json parts = head.contains("binary") ? head["binary"] : Json::array();
    if (!parts.is_array()) return fail("传回数据的 binary 必须是列表");
    std::size_t at = 4 + std::size_t{len};
    for (const Json& part : parts) {
        const Json* pointer = part.is_object() && part.contains("pointer") ? &part["pointer"] : nullptr;
        const Json* bytes = part.is_object() && part.contains("bytes") ? &part["bytes"] : nullptr;
        const Json* file = part.is_object() && part.contains("capture") ? &part["capture"] : nullptr;
        const bool by_bytes = bytes && bytes->is_number_unsigned() && !file;
        const bool by_id = file && file->is_string() && !bytes;
        if (!pointer || !pointer->is_string() || (!by_bytes && !by_id)) return fail("传回数据的 binary 项无效");
        const std::string& where = pointer->get_ref<const std::string&>();
        // Only inside the action's parameters: the action itself stays what the text says.
        if (!where.starts_with("/params/")) return fail("传回数据的位置无效：" + where);
        const auto n = by_bytes ? bytes->get<std::uint64_t>() : 0;
        if (n > body.size() - at) return fail("传回数据不完整");
        try {
            Json::json_pointer ptr(where);
            // The page leaves a placeholder where the bytes go: a pointer to a place that is not
            // there is refused rather than making one.
            if (!payload.contains(ptr)) return fail("传回数据的位置无效：" + where);
            if (by_id) {
                CaptureFile png = kept && kept->read ? kept->read(file->get_ref<const std::string&>()) : nullptr;
                if (!png) return fail(std::string(kCaptureGone));
                payload[ptr] = base64_encode_text(*png);
            } else {
                payload[ptr] = base64_encode_text(body.substr(at, static_cast<std::size_t>(n)));
            }
        } catch (const Json::exception&) {
            return fail("传回数据的位置无效：" + where);
        }
        at += static_cast<std::size_t>(n);
    }
    if (at != body.size()) return fail("传回数据长度不对");
    return payload;
}

void register_link_commands(CommandTable& table) {
    register_photoshop_commands(table);
    register_uxp_commands(table);
    table.add("link_enqueue", Runs::Main, [](App& app, Request& r) {
        auto link = require_state<LinkState>(app, r, "LinkState");
        if (!link) return;
        // The framed form makes megabytes of Base64 text of a layer's bytes for the plug-in's
        // JSON: that runs off the main thread. Every enqueue goes through the link's one strand,
        // so the plug-in gets the page's commands in the order the page sent them.
        link->intake.post(app.exec().blocking, [&app, link, req = std::move(r)]() mutable {
            Json payload;
            if (req.raw_body) {
                auto kept = app.service<CaptureFiles>();
                auto framed = link_payload_from_bytes(req.raw, kept.get());
                if (!framed) return req.reply.reject_text(argument_error_text(req.command, "payload", framed.error()));
                payload = std::move(*framed);
                req.raw = std::string();
            } else {
                Args a(req);
                payload = a.record("payload");
                if (a.rejected(req)) return;
            }
            if (auto e = payload_error(req, payload)) return req.reply.reject_text(*e);
            Json params = payload.contains("params") ? std::move(payload["params"]) : Json();
            auto queued = enqueue_link_command(*link, payload["action"].get<std::string>(), std::move(params));
            if (!queued) return req.reply.resolve(error_reply(queued.error()));
            Json summary = link_command_summary(*queued);
            app.emit("main", "link:queued", summary);
            req.reply.resolve(Json{{"ok", true}, {"requestId", queued->request_id}, {"command", summary}});
        });
    });
    table.add("link_status", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        auto capture = a.opt_text("capture");
        auto release = a.opt_value("release");
        if (a.rejected(r)) return;
        std::vector<std::string> released;
        if (release) {
            if (!release->is_array()) return r.reply.reject_text(argument_error_text(r.command, "release", "需要抓图编号的列表"));
            for (const Json& id : *release) {
                if (!id.is_string()) return r.reply.reject_text(argument_error_text(r.command, "release", "需要抓图编号的列表"));
                released.push_back(id.get<std::string>());
            }
        }
        auto link = require_state<LinkState>(app, r, "LinkState");
        if (!link) return;
        // The page's read of a capture's file that the link keeps for it (see CaptureStore),
        // answered from the blocking pool: the main thread runs every window and the other
        // runs' commands, and eight runs' captures must not queue their megabytes behind it.
        if (capture) {
            app.exec().blocking.post([link, id = std::move(*capture), reply = std::move(r.reply)]() mutable {
                CaptureFile png = link->captures.read(id);
                if (!png) png = link->results.read(id);
                if (!png) return reply.reject_text(kCaptureGone);
                // The files are PNG but for the card's thumbnail of a capture, a JPEG.
                const bool jpeg = png->size() >= 3 && png->compare(0, 3, "\xff\xd8\xff") == 0;
                reply.resolve_bytes(std::string(*png), jpeg ? "image/jpeg" : "image/png");
            });
            return;
        }
        // The page lets a run's files go once no batch or retry of it can ask for them again.
        if (release)
            return r.reply.resolve(
                Json{{"ok", true}, {"released", link->captures.release(released) + link->results.release(released)}});
        r.reply.resolve(link_status_reply(*link));
    });
    table.add("link_set_poll_ms", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        std::uint64_t value = a.u64("value");
        if (a.rejected(r)) return;
        auto link = require_state<LinkState>(app, r, "LinkState");
        if (!link) return;
        std::uint64_t stored = clamp_poll_ms(value);
        link->poll_ms.store(stored);
        print_out(fmt::format("[link] 轮询间隔改为 {}ms", stored));
        r.reply.resolve(Json{{"ok", true}, {"pollMs", stored}});
    });
}

}  // namespace k4
