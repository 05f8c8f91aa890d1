#pragma once
// The system credential store as the secret vault uses it: one secret text per entry id, no
// other data. The Linux implementation talks to the Secret Service (libsecret) and never
// opens an unlock prompt: a locked or missing keyring is a failure, not a question.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace k4::platform {

enum class SecretFailure {
    Unavailable,  // no credential store answers (no session bus, no Secret Service)
    Failed,       // the store answered but refused or could not complete the operation
};

template <class T>
using SecretResult = std::expected<T, SecretFailure>;

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Whether the store can be used for an entry right now.
    virtual SecretResult<void> open() = 0;
    // The stored text, or nullopt when no entry exists (not an error).
    virtual SecretResult<std::optional<std::string>> read(std::string_view entry_id) = 0;
    virtual SecretResult<void> write(std::string_view entry_id, std::string_view value) = 0;
    // Deleting a missing entry succeeds.
    virtual SecretResult<void> remove(std::string_view entry_id) = 0;
};

// The process's Secret Service store, under the service name `service`.
std::shared_ptr<SecretStore> make_system_secret_store(std::string service);

}  // namespace k4::platform
