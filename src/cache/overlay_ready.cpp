#include "cache/overlay_ready.h"

#include "cache/overlay_state.h"
#include "core/app.h"

namespace k4 {

void register_overlay_commands(CommandTable& table) {
    // Reading clears nothing: a page that asks again gets the same value until it is replaced.
    table.add("overlay_ready", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        std::string label = a.text("label");
        if (a.rejected(r)) return;
        auto overlay = require_state<OverlayState>(app, r, "OverlayState");
        if (!overlay) return;
        auto d = overlay->data.lock();
        if (label == "viewer") return r.reply.resolve(d->viewer_payload);
        if (label == "editor") return r.reply.resolve(d->editor_payload);
        r.reply.resolve(d->l4_payload);
    });
}

}  // namespace k4
