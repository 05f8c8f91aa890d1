// The tray on libayatana-appindicator: a StatusNotifier item with a GTK menu.
#include <dlfcn.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <mutex>

#include "platform/tray.h"

namespace k4::platform {

namespace {

// The indicator library is opened when a tray is made, not linked: with the menu and indicator
// libraries it brings it was some 12 ms of every start before the program's first line, and a
// desktop without a StatusNotifier host never makes a tray at all.
struct Indicator {
    // decltype copies each signature from the library's header, so a call through the pointer is
    // type-checked like a linked one, yet no symbol has to be resolved when the program starts.
    decltype(&::app_indicator_new) make = nullptr;
    decltype(&::app_indicator_set_title) set_title = nullptr;
    decltype(&::app_indicator_set_menu) set_menu = nullptr;
    decltype(&::app_indicator_set_status) set_status = nullptr;
};

// The load is tried once per process; concurrent first callers wait in call_once for that one
// attempt. The outcome lives in statics, so a failure is remembered and given again with the same
// text, and a returned pointer stays valid until the process ends.
std::expected<const Indicator*, std::string> indicator_library() {
    static Indicator lib;
    static std::string failure;
    static std::once_flag once;
    std::call_once(once, [] {
        // RTLD_NOW makes an unresolved symbol fail here instead of at some later call. The handle
        // is not closed, because the pointers kept in `lib` lead into this library.
        void* h = ::dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* why = ::dlerror();
            failure = std::string("托盘组件没能载入（") + (why ? why : "libayatana-appindicator3.so.1") + "）";
            return;
        }
        lib.make = reinterpret_cast<decltype(lib.make)>(::dlsym(h, "app_indicator_new"));
        lib.set_title = reinterpret_cast<decltype(lib.set_title)>(::dlsym(h, "app_indicator_set_title"));
        lib.set_menu = reinterpret_cast<decltype(lib.set_menu)>(::dlsym(h, "app_indicator_set_menu"));
        lib.set_status = reinterpret_cast<decltype(lib.set_status)>(::dlsym(h, "app_indicator_set_status"));
        // IndicatorTray calls all four pointers without a check, so a table with a single gap
        // counts as a failed load.
        if (!lib.make || !lib.set_title || !lib.set_menu || !lib.set_status) failure = "托盘组件不完整（版本不对？）";
    });
    if (!failure.empty()) return std::unexpected(failure);
    return &lib;
}

// Asks the bus, with short time-outs, whether a StatusNotifier host would show an item.
// Without a session bus GLib would try to autolaunch one over X11; refuse that instead.
std::expected<void, std::string> status_notifier_host() {
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return std::unexpected("没有 D-Bus 会话");
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        std::string why = err ? err->message : "连不上 D-Bus 会话";
        if (err) g_error_free(err);
        return std::unexpected(why);
    }
    GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &err);
    bool has_watcher = false;
    if (owner) {
        g_variant_get(owner, "(b)", &has_watcher);
        g_variant_unref(owner);
    }
    // g_clear_error also sets `err` back to null, which GLib requires before the same variable
    // goes into the next call.
    if (err) g_clear_error(&err);
    if (!has_watcher) {
        g_object_unref(bus);
        return std::unexpected("桌面没有 StatusNotifier 托盘");
    }
    // A watcher can run while no panel shows its items, so its presence alone is not enough. This
    // call may wait 500 ms as well, which puts the two queries at about one second in the worst
    // case.
    GVariant* reg = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &err);
    bool host = false;
    if (reg) {
        GVariant* inner = nullptr;
        g_variant_get(reg, "(v)", &inner);
        // Properties.Get wraps its answer in a variant, and g_variant_get_boolean demands a
        // boolean inside; a reply of another type counts as no host.
        if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(inner);
        if (inner) g_variant_unref(inner);
        g_variant_unref(reg);
    }
    if (err) g_clear_error(&err);
    g_object_unref(bus);
    if (!host) return std::unexpected("托盘服务没有登记显示端");
    return {};
}

// One per menu entry, owned by the entry's signal closure. `on_menu` points at the tray's own
// member, so no entry may outlive the tray.
struct ItemData {
    std::string id;
    std::function<void(const std::string&)>* on_menu;
};

class IndicatorTray final : public Tray {
public:
    IndicatorTray(const Indicator& lib, const TraySpec& spec, std::function<void(const std::string&)> on_menu)
        : lib_(lib), on_menu_(std::move(on_menu)) {
        indicator_ = lib_.make(spec.id.c_str(), spec.icon.empty() ? "applications-graphics" : spec.icon.c_str(),
                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        lib_.set_title(indicator_, spec.tooltip.c_str());
        menu_ = gtk_menu_new();
        // A new widget has a floating reference. Sinking it gives the tray a reference of its own,
        // so `menu_` can still be used in the destructor whatever the indicator does with its
        // share.
        g_object_ref_sink(menu_);
        for (auto& item : spec.items) {
            GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
            auto* data = new ItemData{item.id, &on_menu_};
            g_signal_connect_data(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                                      auto* d = static_cast<ItemData*>(p);
                                      // Calling an empty std::function would throw through GTK's C
                                      // frames, so a tray made without a callback ignores the
                                      // click.
                                      if (*d->on_menu) (*d->on_menu)(d->id);
                                  }),
                                  data, +[](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); },
                                  static_cast<GConnectFlags>(0));
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mi);
            gtk_widget_show(mi);
        }
        // The menu is filled before it is attached, and the status turns active last, so the item
        // appears complete.
        lib_.set_menu(indicator_, GTK_MENU(menu_));
        lib_.set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }
    // Destroying the menu here releases the entries and with them their ItemData, while `on_menu_`
    // still exists: members go only after this body has run.
    ~IndicatorTray() override {
        if (indicator_) {
            lib_.set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
        }
        if (menu_) {
            gtk_widget_destroy(menu_);
            g_object_unref(menu_);
        }
    }

private:
    const Indicator& lib_;
    std::function<void(const std::string&)> on_menu_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> make_tray(const TraySpec& spec,
                                                            std::function<void(const std::string& id)> on_menu) {
    // The bus is asked first, so a desktop that would show nothing does not pay for loading the
    // library.
    if (auto host = status_notifier_host(); !host) return std::unexpected(host.error());
    auto lib = indicator_library();
    if (!lib) return std::unexpected(lib.error());
    return std::make_unique<IndicatorTray>(**lib, spec, std::move(on_menu));
}

}  // namespace k4::platform
