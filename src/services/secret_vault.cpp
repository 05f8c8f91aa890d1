#include "services/secret_vault.h"

#include <mutex>

#include "core/app.h"
#include "core/ids.h"
#include "core/text.h"
#include "core/caller_rules.h"

namespace k4 {

namespace {

Json vault_failure(std::string_view code) {
    return Json{{"ok", false}, {"code", std::string(code)}, {"error", std::string(code)}};
}

bool is_secret_name(std::string_view name) {
    for (auto n : kSecretNames)
        if (n == name) return true;
    return false;
}

struct Entry {
    std::string id;
};

// Validates name and scope in that order, then opens the store for the entry; the failing
// code otherwise.
std::expected<Entry, std::string_view> secret_vault_entry(platform::SecretStore& store, std::string_view name,
                                                          std::string_view scope) {
    if (!is_secret_name(name)) return std::unexpected("SECRET_NAME_INVALID");
    if (!is_valid_secret_scope(scope)) return std::unexpected("SECRET_SCOPE_INVALID");
    if (!store.open()) return std::unexpected("SECRET_VAULT_UNAVAILABLE");
    return Entry{secret_entry_id(scope, name)};
}

bool is_valid_secret_value(std::string_view value) {
    if (value.size() > kSecretValueMaxBytes) return false;
    if (value.find('\0') != std::string_view::npos) return false;
    return !trim_unicode(value).empty();
}

}  // namespace

std::string secret_entry_id(std::string_view scope, std::string_view name) {
    std::string bytes(scope);
    bytes.push_back('\0');
    bytes.append(name);
    return sha256_hex(bytes);
}

bool is_valid_secret_scope(std::string_view scope) {
    if (scope.empty() || scope.size() > kSecretScopeMaxBytes) return false;
    for (unsigned char c : scope) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                  c == '_' || c == '~' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Json secret_vault_command(platform::SecretStore& store, const Caller& caller, std::string_view op,
                          const std::optional<std::string>& name, const std::optional<std::string>& scope_in,
                          const std::optional<std::string>& value) {
    if (!is_main_ui_caller(caller)) return vault_failure("SECRET_CALLER_DENIED");
    const std::string scope = scope_in.value_or("anonymous");

    if (op == "list") {
        Json names = Json::array();
        for (auto n : kSecretNames) {
            auto entry = secret_vault_entry(store, n, scope);
            if (!entry) return vault_failure(entry.error());
            auto found = store.read(entry->id);
            if (!found) return vault_failure("SECRET_VAULT_UNAVAILABLE");
            // Only presence matters here; the value is not kept.
            if (found->has_value()) names.push_back(std::string(n));
        }
        return Json{{"ok", true}, {"names", std::move(names)}};
    }

    auto entry = secret_vault_entry(store, name.value_or(""), scope);
    if (!entry) return vault_failure(entry.error());

    if (op == "get") {
        auto found = store.read(entry->id);
        if (!found) return vault_failure("SECRET_DECRYPT_FAILED");
        if (!found->has_value()) return Json{{"ok", true}, {"value", nullptr}};
        return Json{{"ok", true}, {"value", **found}};
    }
    if (op == "set") {
        const std::string& v = value ? *value : std::string();
        if (!is_valid_secret_value(v)) return vault_failure("SECRET_VALUE_INVALID");
        if (!store.write(entry->id, v)) return vault_failure("SECRET_ENCRYPT_FAILED");
        return Json{{"ok", true}};
    }
    if (op == "remove") {
        if (!store.remove(entry->id)) return vault_failure("SECRET_OPERATION_FAILED");
        return Json{{"ok", true}};
    }
    return vault_failure("SECRET_OPERATION_INVALID");
}

std::shared_ptr<platform::SecretStore> secret_store_for(App& app) {
    if (auto registered = app.service<platform::SecretStore>()) return registered;
    static std::once_flag once;
    static std::shared_ptr<platform::SecretStore> system;
    std::call_once(once, [] { system = platform::make_system_secret_store(std::string(kSecretService)); });
    return system;
}

namespace {

std::optional<std::string> string_field(const Json& request, const char* key) {
    if (!request.is_object()) return std::nullopt;
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

void register_secret_vault_commands(CommandTable& table) {
    table.add("secret_get", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        // An absent name is the vault's own refusal (SECRET_NAME_INVALID), not the frame's.
        auto name = a.opt_text("name");
        auto scope = a.opt_text("scope");
        if (a.rejected(r)) return;
        r.reply.resolve(secret_vault_command(*secret_store_for(app), r.caller, "get", name, scope, std::nullopt));
    });
    table.add("secret_set", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        Json request = a.value("request");
        if (a.rejected(r)) return;
        r.reply.resolve(secret_vault_command(*secret_store_for(app), r.caller, "set", string_field(request, "name"),
                                             string_field(request, "scope"), string_field(request, "value")));
    });
    // Answered inside the dispatcher: only the arguments are read here, the body is the
    // vault's like the other three.
    table.add("secret_remove", Runs::Dispatcher, [](App& app, Request& r) {
        Args a(r);
        // An absent name is the vault's own refusal (SECRET_NAME_INVALID), not the frame's.
        auto name = a.opt_text("name");
        auto scope = a.opt_text("scope");
        if (a.rejected(r)) return;
        r.reply.resolve(secret_vault_command(*secret_store_for(app), r.caller, "remove", name, scope, std::nullopt));
    });
    table.add("secret_list", Runs::Main, [](App& app, Request& r) {
        Args a(r);
        auto scope = a.opt_text("scope");
        if (a.rejected(r)) return;
        r.reply.resolve(secret_vault_command(*secret_store_for(app), r.caller, "list", std::nullopt, scope, std::nullopt));
    });
}

}  // namespace k4
