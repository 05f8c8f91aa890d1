/*
 * Keeps entries in a map and checks a failure switch before touching it, so a refused call leaves
 * the entries as they were. The switches are independent: `unavailable` affects `open` alone, and
 * the other calls work whether or not `open` came first.
 */
#pragma once
// An in-memory credential store for tests, with switches for each failure the vault maps.
#include <map>
#include <mutex>
#include <string>

#include "platform/secret_store.h"

namespace k4::platform {

class FakeSecretStore final : public SecretStore {
public:
    SecretResult<void> open() override {
        std::lock_guard l(m);
        // Counts attempts, including those that are then refused.
        ++opens;
        if (unavailable) return std::unexpected(SecretFailure::Unavailable);
        return {};
    }
    SecretResult<std::optional<std::string>> read(std::string_view id) override {
        std::lock_guard l(m);
        if (fail_reads) return std::unexpected(SecretFailure::Failed);
        auto it = entries.find(std::string(id));
        // A missing entry is a success holding an empty optional, which callers can tell from
        // `Failed`.
        if (it == entries.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    SecretResult<void> write(std::string_view id, std::string_view value) override {
        std::lock_guard l(m);
        if (fail_writes) return std::unexpected(SecretFailure::Failed);
        entries[std::string(id)] = std::string(value);
        return {};
    }
    SecretResult<void> remove(std::string_view id) override {
        std::lock_guard l(m);
        if (fail_removes) return std::unexpected(SecretFailure::Failed);
        // Removing an id that has no entry succeeds as well.
        entries.erase(std::string(id));
        return {};
    }

    std::mutex m;
    std::map<std::string, std::string> entries;  // entry id → value
    bool unavailable = false;
    bool fail_reads = false;
    bool fail_writes = false;
    bool fail_removes = false;
    int opens = 0;
};

}  // namespace k4::platform
