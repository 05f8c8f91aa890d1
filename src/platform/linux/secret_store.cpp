#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/os.h"

namespace k4::platform {

namespace {

// Every Secret Service call gets this long. A hung or half-started keyring daemon must not
// freeze the main thread, which answers the vault commands.
constexpr auto kCallLimit = std::chrono::milliseconds(5000);

// Owners of what the Secret Service hands out, each with its own release.
template <auto Release>
struct Releaser {
    template <class T>
    void operator()(T* p) const {
        if (p) Release(p);
    }
};
void unref_object(gpointer p) { g_object_unref(p); }
void free_object_list(GList* l) { g_list_free_full(l, g_object_unref); }
template <class T>
using GPtr = std::unique_ptr<T, Releaser<unref_object>>;
using ErrorPtr = std::unique_ptr<GError, Releaser<g_error_free>>;
using HashPtr = std::unique_ptr<GHashTable, Releaser<g_hash_table_unref>>;
using ValuePtr = std::unique_ptr<SecretValue, Releaser<secret_value_unref>>;
using ItemList = std::unique_ptr<GList, Releaser<free_object_list>>;

// Cancels the calls made under it once the limit has passed.
class CallDeadline {
public:
    CallDeadline() : cancellable_(g_cancellable_new()) {
        timer_ = std::thread([this] {
            std::unique_lock l(m_);
            if (!cv_.wait_for(l, kCallLimit, [this] { return done_; })) g_cancellable_cancel(cancellable_.get());
        });
    }
    ~CallDeadline() {
        {
            std::lock_guard l(m_);
            done_ = true;
        }
        cv_.notify_all();
        timer_.join();
    }
    GCancellable* get() const { return cancellable_.get(); }

private:
    GPtr<GCancellable> cancellable_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread timer_;
};

// Without a session bus address GLib would autolaunch a private bus through X11 (DISPLAY is
// set in CI), which has no keyring on it and may start one that prompts.
bool session_bus_known() {
    if (auto a = env("DBUS_SESSION_BUS_ADDRESS"); a && !a->empty()) return true;
    if (auto r = env("XDG_RUNTIME_DIR"); r && !r->empty()) {
        std::error_code ec;
        return std::filesystem::is_socket(std::filesystem::path(*r) / "bus", ec);
    }
    return false;
}

class LibsecretStore final : public SecretStore {
public:
    explicit LibsecretStore(std::string service) : service_(std::move(service)) {
        schema_ = SecretSchema{};
        schema_.name = service_.c_str();
        schema_.flags = SECRET_SCHEMA_NONE;
        schema_.attributes[0] = {"id", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema_.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }

    SecretResult<void> open() override {
        std::lock_guard l(m_);
        auto svc = connect();
        if (!svc) return std::unexpected(SecretFailure::Unavailable);
        return {};
    }

    SecretResult<std::optional<std::string>> read(std::string_view entry_id) override {
        std::lock_guard l(m_);
        auto svc = connect();
        if (!svc) return std::unexpected(SecretFailure::Unavailable);
        auto attrs = attributes(entry_id);
        CallDeadline deadline;
        GError* raw = nullptr;
        // No SECRET_SEARCH_UNLOCK: a locked item is a failed read, never an unlock prompt.
        ItemList items(secret_service_search_sync(svc.get(), &schema_, attrs.get(),
                                                  static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                                  deadline.get(), &raw));
        ErrorPtr err(raw);
        if (err) return drop_and_fail();
        if (!items) return std::optional<std::string>();
        auto* item = static_cast<SecretItem*>(items->data);
        ValuePtr value(secret_item_get_secret(item));
        if (!value) return std::unexpected(SecretFailure::Failed);
        gsize len = 0;
        const gchar* bytes = secret_value_get(value.get(), &len);
        return std::optional<std::string>(std::string(bytes, len));
    }

    SecretResult<void> write(std::string_view entry_id, std::string_view text) override {
        std::lock_guard l(m_);
        auto svc = connect();
        if (!svc) return std::unexpected(SecretFailure::Unavailable);
        CallDeadline deadline;
        GError* raw = nullptr;
        GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
            svc.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &raw));
        ErrorPtr err(raw);
        if (err) return drop_and_fail();
        // A missing or locked default keyring would need the user at a prompt; the vault
        // reports the write as refused instead.
        if (!collection || secret_collection_get_locked(collection.get())) return std::unexpected(SecretFailure::Failed);
        auto attrs = attributes(entry_id);
        ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
        GPtr<SecretItem> item(secret_item_create_sync(collection.get(), &schema_, attrs.get(), "晴岚画匣 密钥",
                                                      value.get(), SECRET_ITEM_CREATE_REPLACE, deadline.get(), &raw));
        err.reset(raw);
        if (err || !item) return drop_and_fail();
        return {};
    }

    SecretResult<void> remove(std::string_view entry_id) override {
        std::lock_guard l(m_);
        auto svc = connect();
        if (!svc) return std::unexpected(SecretFailure::Unavailable);
        auto attrs = attributes(entry_id);
        CallDeadline deadline;
        GError* raw = nullptr;
        ItemList items(secret_service_search_sync(svc.get(), &schema_, attrs.get(), SECRET_SEARCH_ALL,
                                                  deadline.get(), &raw));
        ErrorPtr err(raw);
        if (err) return drop_and_fail();
        for (GList* it = items.get(); it; it = it->next) {
            auto* item = static_cast<SecretItem*>(it->data);
            if (secret_item_get_locked(item)) return std::unexpected(SecretFailure::Failed);
            if (!secret_item_delete_sync(item, deadline.get(), &raw)) {
                err.reset(raw);
                return drop_and_fail();
            }
        }
        return {};
    }

private:
    GPtr<SecretService> connect() {
        if (!session_bus_known()) return nullptr;
        CallDeadline deadline;
        GError* raw = nullptr;
        GPtr<SecretService> svc(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &raw));
        ErrorPtr err(raw);
        if (err || !svc) {
            secret_service_disconnect();
            return nullptr;
        }
        return svc;
    }

    // A failed call may mean the keyring daemon went away; the next call connects afresh
    // instead of reusing a dead session.
    static std::unexpected<SecretFailure> drop_and_fail() {
        secret_service_disconnect();
        return std::unexpected(SecretFailure::Failed);
    }

    HashPtr attributes(std::string_view entry_id) {
        HashPtr h(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
        g_hash_table_insert(h.get(), const_cast<char*>("id"), g_strndup(entry_id.data(), entry_id.size()));
        return h;
    }

    std::string service_;
    SecretSchema schema_;
    std::mutex m_;
};

}  // namespace

std::shared_ptr<SecretStore> make_system_secret_store(std::string service) {
    return std::make_shared<LibsecretStore>(std::move(service));
}

}  // namespace k4::platform
