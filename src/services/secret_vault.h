#pragma once
// The secret vault: the pages' API keys (and the remembered sign-in token) kept in the
// system credential store, one entry per scope and name, never in the pages' own storage.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/json.h"
#include "platform/secret_store.h"

namespace k4 {

class App;

inline constexpr std::string_view kSecretService = "com.lumivander.k4.api-keys";
inline constexpr std::size_t kSecretValueMaxBytes = 16384;
inline constexpr std::size_t kSecretScopeMaxBytes = 240;

// The accepted names, in the order secret_list answers them.
inline constexpr std::array<std::string_view, 9> kSecretNames = {
    "ajiKey", "momoKey", "grsKey", "otherKey", "comfyKey", "runninghubKey", "llmKey", "otherProfileKeys",
    "rememberedLoginToken"};

// SHA-256 of scope, one zero byte and name, as 64 lower-case hex digits: the only key the
// store sees, so neither name nor scope is kept in clear.
std::string secret_entry_id(std::string_view scope, std::string_view name);
bool is_valid_secret_scope(std::string_view scope);

// The shared body of the four commands. `op` is "get", "set", "remove" or "list" (anything
// else is refused after name and scope); absent name or value count as empty, absent scope
// as "anonymous". Always a reply object: {ok: true, ...} or {ok: false, code, error}.
Json secret_vault_command(platform::SecretStore& store, const Caller& caller, std::string_view op,
                          const std::optional<std::string>& name, const std::optional<std::string>& scope,
                          const std::optional<std::string>& value);

// The store the commands use: the App's registered platform::SecretStore service when there
// is one, else the system's Secret Service.
std::shared_ptr<platform::SecretStore> secret_store_for(App& app);

void register_secret_vault_commands(CommandTable& table);

}  // namespace k4
