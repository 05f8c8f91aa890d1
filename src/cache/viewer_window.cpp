#include "cache/viewer_window.h"

#include <optional>
#include <string>

#include "cache/overlay_state.h"
#include "core/app.h"
#include "core/text.h"
#include "shell/aux_windows.h"

namespace k4 {

namespace {

// `header_text` refuses a value with a byte that is not printable; an empty value is kept.
std::string image_mime(const Request& r) { return header_text(r, "mime").value_or("image/png"); }

std::uint64_t image_seq(const Request& r) {
    auto text = header_text(r, "seq");
    if (!text) return 0;
    return parse_decimal_u64(*text).value_or(0);
}

void store_payload(App& app, const Json& meta) {
    if (auto overlay = app.state<OverlayState>()) overlay->data.lock()->viewer_payload = meta;
}

}  // namespace

void register_viewer_commands(CommandTable& table) {
    table.add("viewer_put_image", Runs::Main, [](App& app, Request& r) {
        if (!r.raw_body) return r.reply.resolve(error_reply("大图数据必须以二进制发送"));
        auto overlay = require_state<OverlayState>(app, r, "OverlayState");
        if (!overlay) return;
        std::string mime = image_mime(r);
        std::uint64_t seq = image_seq(r);
        {
            // Bytes, type and number change together: a reader never pairs new bytes with the
            // number of the image they replaced.
            auto d = overlay->data.lock();
            d->viewer_image = std::move(r.raw);
            d->viewer_image_mime = std::move(mime);
            d->viewer_image_seq = seq;
        }
        r.reply.resolve(Json{{"ok", true}});
    });

    table.add("viewer_get_image", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        auto seq = a.opt_u64("seq");
        if (a.rejected(r)) return;
        auto overlay = require_state<OverlayState>(app, r, "OverlayState");
        if (!overlay) return;
        std::string bytes;
        {
            auto d = overlay->data.lock();
            if (!seq || *seq == d->viewer_image_seq) bytes = d->viewer_image;
        }
        r.reply.resolve_bytes(std::move(bytes));
    });

    table.add("viewer_open", Runs::Task, [](App& app, Request& r) {
        Args a(r);
        Json meta = a.opt_value("meta").value_or(nullptr);
        if (a.rejected(r)) return;
        if (!require_state<OverlayState>(app, r, "OverlayState")) return;
        // Kept even when the window cannot be made: a later open or the page's own fetch finds it.
        store_payload(app, meta);
        if (auto opened = open_aux_window(app, "viewer", kViewerPage); !opened)
            return r.reply.resolve(error_reply(opened.error()));
        app.emit("viewer", "viewer:data", meta);
        r.reply.resolve(Json{{"ok", true}});
    });

    table.add("viewer_update", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        Json meta = a.opt_value("meta").value_or(nullptr);
        if (a.rejected(r)) return;
        if (!require_state<OverlayState>(app, r, "OverlayState")) return;
        store_payload(app, meta);
        app.emit("viewer", "viewer:data", meta);
        r.reply.resolve(Json{{"ok", true}});
    });

    // Image and payload stay: the page's `overlay_ready` answers the same after a close.
    table.add("viewer_close", Runs::Task, [](App& app, Request& r) {
        close_window_by_label(app, "viewer");
        r.reply.resolve(Json{{"ok", true}});
    });
}

}  // namespace k4
