/*
 * Shows desktop notifications through libnotify behind the Notifier interface. The library is
 * initialised at the first show, so a failure there comes back as that call's error and the next
 * call tries again.
 */
#include "platform/notifier.h"

#include <libnotify/notify.h>

#include <memory>
#include <mutex>

namespace k4::platform {

namespace {

// A notification is a GObject, so the unique_ptr must drop a reference instead of calling delete;
// this covers the early returns too.
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

class LibnotifyNotifier final : public Notifier {
public:
    explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

    std::expected<void, std::string> show(const std::string& title, const std::string& body) override {
        // libnotify keeps one session-bus proxy per process; calls from the reminder thread
        // are serialised so the proxy is never set up twice.
        std::lock_guard l(mutex_);
        if (!notify_is_initted() && !notify_init(app_name_.c_str())) return std::unexpected("通知服务初始化失败");
        std::unique_ptr<NotifyNotification, GObjectUnref> n(notify_notification_new(title.c_str(), body.c_str(), nullptr));
        if (!n) return std::unexpected("通知创建失败");
        GError* err = nullptr;
        if (!notify_notification_show(n.get(), &err)) {
            // The text is copied out before the GError that owns it is freed.
            std::string text = err && err->message ? err->message : "通知服务不可用";
            if (err) g_error_free(err);
            return std::unexpected(text);
        }
        return {};
    }

private:
    std::string app_name_;
    std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Notifier> make_notifier(const std::string& app_name) {
    return std::make_unique<LibnotifyNotifier>(app_name);
}

}  // namespace k4::platform
