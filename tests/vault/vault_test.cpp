// The secret vault: its validation order and codes against an in-memory store, the commands
// as the pages call them, and round trips through the real Secret Service (gnome-keyring
// under dbus-run-session in CI).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/app.h"
#include "core/ids.h"
#include "core/log.h"
#include "k4_test_support.h"
#include "platform/fake/fake_event_loop.h"
#include "platform/fake/fake_secret_store.h"
#include "services/secret_vault.h"
#include "shell/dispatcher.h"

namespace k4 {
namespace {

const Caller kMain{"main", "lumivander://localhost/ui.html"};

Json failure(const char* code) { return Json{{"ok", false}, {"code", code}, {"error", code}}; }

// ---- validation order and codes

struct VaultCase {
    const char* what;
    std::string op;
    std::optional<std::string> name, scope, value;
    std::string code;  // "" = succeeds
};
void PrintTo(const VaultCase& c, std::ostream* os) { *os << c.what; }

class VaultCodes : public testing::TestWithParam<VaultCase> {};
TEST_P(VaultCodes, AnswersTheCodeOfTheFirstFailedTest) {
    platform::FakeSecretStore store;
    const auto& c = GetParam();
    Json reply = secret_vault_command(store, kMain, c.op, c.name, c.scope, c.value);
    if (c.code.empty()) EXPECT_EQ(reply["ok"], true) << reply.dump();
    else EXPECT_EQ(reply, failure(c.code.c_str()));
}
const std::string k240(240, 's');
const std::string k241(241, 's');
const std::string k16384(16384, 'v');
const std::string k16385(16385, 'v');
INSTANTIATE_TEST_SUITE_P(
    Vault, VaultCodes,
    testing::Values(
        VaultCase{"unknown name before bad scope", "get", "nope", "bad/scope", {}, "SECRET_NAME_INVALID"},
        VaultCase{"absent name", "get", std::nullopt, "s", {}, "SECRET_NAME_INVALID"},
        VaultCase{"names are case-sensitive", "set", "AjiKey", "s", "v", "SECRET_NAME_INVALID"},
        VaultCase{"unknown name, unknown operation", "frobnicate", "nope", "s", {}, "SECRET_NAME_INVALID"},
        VaultCase{"empty scope", "get", "ajiKey", "", {}, "SECRET_SCOPE_INVALID"},
        VaultCase{"241-byte scope", "get", "ajiKey", k241, {}, "SECRET_SCOPE_INVALID"},
        VaultCase{"240-byte scope", "get", "ajiKey", k240, {}, ""},
        VaultCase{"slash in scope", "remove", "ajiKey", "a/b", {}, "SECRET_SCOPE_INVALID"},
        VaultCase{"colon in scope", "set", "ajiKey", "a:b", "v", "SECRET_SCOPE_INVALID"},
        VaultCase{"non-ASCII scope", "get", "ajiKey", "账号", {}, "SECRET_SCOPE_INVALID"},
        VaultCase{"namespace id scope", "get", "llmKey", "a-u123~d-dev.1~p-_x", {}, ""},
        VaultCase{"list checks the scope", "list", std::nullopt, "a b", {}, "SECRET_SCOPE_INVALID"},
        VaultCase{"unknown operation after valid name and scope", "frobnicate", "ajiKey", "s", {},
                  "SECRET_OPERATION_INVALID"},
        VaultCase{"value of 16,384 bytes", "set", "ajiKey", "s", k16384, ""},
        VaultCase{"value of 16,385 bytes", "set", "ajiKey", "s", k16385, "SECRET_VALUE_INVALID"},
        VaultCase{"blank value", "set", "ajiKey", "s", "   ", "SECRET_VALUE_INVALID"},
        VaultCase{"ideographic-space value", "set", "ajiKey", "s", "\xE3\x80\x80\t", "SECRET_VALUE_INVALID"},
        VaultCase{"value with a NUL", "set", "ajiKey", "s", std::string("a\0b", 3), "SECRET_VALUE_INVALID"},
        VaultCase{"absent value", "set", "ajiKey", "s", std::nullopt, "SECRET_VALUE_INVALID"}));

TEST(Vault, EveryCallFromAnotherPageIsDeniedBeforeAnythingElse) {
    const Caller denied[] = {
        {"editor", "lumivander://localhost/ui.html"},
        {"main", "lumivander://localhost/settings.html"},
        {"main", "lumivander://localhost:8080/ui.html"},
        {"main", "https://example.com/ui.html"},
        {"main", std::nullopt},
    };
    for (const auto& caller : denied)
        for (const char* op : {"get", "set", "remove", "list", "frobnicate"}) {
            platform::FakeSecretStore store;
            store.unavailable = true;
            EXPECT_EQ(secret_vault_command(store, caller, op, std::string("nope"), std::string("bad/"), std::nullopt),
                      failure("SECRET_CALLER_DENIED"))
                << caller.label << " " << caller.url.value_or("(no address)") << " " << op;
            EXPECT_EQ(store.opens, 0);
        }
    platform::FakeSecretStore store;
    Caller web_scheme{"main", "http://lumivander.localhost/ui.html"};
    EXPECT_EQ(secret_vault_command(store, web_scheme, "get", std::string("ajiKey"), std::nullopt, std::nullopt)["ok"], true);
}

TEST(Vault, StoreFailuresMapToTheirCodes) {
    platform::FakeSecretStore store;
    const std::optional<std::string> aji = "ajiKey", scope = "s", value = "sk-1";
    store.unavailable = true;
    for (const char* op : {"get", "set", "remove", "list"})
        EXPECT_EQ(secret_vault_command(store, kMain, op, aji, scope, value), failure("SECRET_VAULT_UNAVAILABLE")) << op;
    // Validation still comes first.
    EXPECT_EQ(secret_vault_command(store, kMain, "get", std::string("nope"), scope, {}), failure("SECRET_NAME_INVALID"));
    store.unavailable = false;

    store.fail_reads = true;
    EXPECT_EQ(secret_vault_command(store, kMain, "get", aji, scope, {}), failure("SECRET_DECRYPT_FAILED"));
    EXPECT_EQ(secret_vault_command(store, kMain, "list", {}, scope, {}), failure("SECRET_VAULT_UNAVAILABLE"));
    store.fail_reads = false;
    store.fail_writes = true;
    EXPECT_EQ(secret_vault_command(store, kMain, "set", aji, scope, value), failure("SECRET_ENCRYPT_FAILED"));
    store.fail_writes = false;
    store.fail_removes = true;
    EXPECT_EQ(secret_vault_command(store, kMain, "remove", aji, scope, {}), failure("SECRET_OPERATION_FAILED"));
}

TEST(Vault, EntryIdsHideNameAndScope) {
    EXPECT_EQ(secret_entry_id("anonymous", "ajiKey"), "be9aa8fa49cfcd9a4f379f2313d0d8f2d22b66fac9e5ad6f0fa579925e5d0b3f");
    // The zero byte keeps "ab" + "cKey" apart from "abc" + "Key".
    EXPECT_NE(secret_entry_id("ab", "cKey"), secret_entry_id("abc", "Key"));
    platform::FakeSecretStore store;
    secret_vault_command(store, kMain, "set", std::string("grsKey"), std::string("a-acct"), std::string("  sk-value"));
    ASSERT_EQ(store.entries.size(), 1u);
    auto& [id, value] = *store.entries.begin();
    EXPECT_EQ(id, secret_entry_id("a-acct", "grsKey"));
    EXPECT_EQ(value, "  sk-value") << "stored untrimmed";
}

// ---- the commands

class VaultCommands : public testing::Test {
protected:
    VaultCommands() : app_(AppIdentity{}, std::make_unique<platform::FakeEventLoop>()) {
        store_ = std::make_shared<platform::FakeSecretStore>();
        app_.services().add<platform::SecretStore>(store_, "SecretStore");
        register_secret_vault_commands(app_.commands());
    }
    Outcome call(const std::string& command, Json args) {
        std::shared_ptr<test::CaptureSink> sink;
        dispatch_request(app_, test::make_request(command, std::move(args), "main", "lumivander://localhost/ui.html", &sink));
        return sink->wait();
    }
    Json ok(const std::string& command, Json args) {
        Outcome o = call(command, std::move(args));
        EXPECT_EQ(o.kind, Outcome::Kind::Json) << o.body;
        return test::outcome_json(o);
    }
    test::TempHome home_;
    App app_;
    std::shared_ptr<platform::FakeSecretStore> store_;
};

TEST_F(VaultCommands, RoundTripInTableOrderPerScope) {
    EXPECT_EQ(ok("secret_get", {{"name", "ajiKey"}, {"scope", "a-1"}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(ok("secret_remove", {{"name", "ajiKey"}, {"scope", "a-1"}}), (Json{{"ok", true}}));
    EXPECT_EQ(ok("secret_list", {{"scope", "a-1"}}), (Json{{"ok", true}, {"names", Json::array()}}));

    EXPECT_EQ(ok("secret_set", {{"request", {{"name", "llmKey"}, {"scope", "a-1"}, {"value", "sk-llm"}}}}), (Json{{"ok", true}}));
    EXPECT_EQ(ok("secret_set", {{"request", {{"name", "ajiKey"}, {"scope", "a-1"}, {"value", "sk-aji"}}}}), (Json{{"ok", true}}));
    EXPECT_EQ(ok("secret_list", {{"scope", "a-1"}})["names"], (Json{"ajiKey", "llmKey"}));
    EXPECT_EQ(ok("secret_get", {{"name", "ajiKey"}, {"scope", "a-1"}})["value"], "sk-aji");
    EXPECT_EQ(ok("secret_get", {{"name", "ajiKey"}, {"scope", "a-2"}})["value"], nullptr) << "scopes are independent";

    // A null or absent scope is "anonymous".
    ok("secret_set", {{"request", {{"name", "momoKey"}, {"value", "sk-anon"}}}});
    EXPECT_EQ(ok("secret_get", {{"name", "momoKey"}, {"scope", nullptr}})["value"], "sk-anon");
    EXPECT_EQ(ok("secret_get", {{"name", "momoKey"}, {"scope", "anonymous"}})["value"], "sk-anon");
    EXPECT_EQ(ok("secret_list", Json::object())["names"], (Json{"momoKey"}));

    EXPECT_EQ(ok("secret_remove", {{"name", "ajiKey"}, {"scope", "a-1"}}), (Json{{"ok", true}}));
    EXPECT_EQ(ok("secret_list", {{"scope", "a-1"}})["names"], (Json{"llmKey"}));
}

TEST_F(VaultCommands, ArgumentsAreReadAsTheFrameDefinesThem) {
    // An absent or null name reaches the vault, which names it; a name of another type is the frame's.
    for (const char* command : {"secret_get", "secret_remove"}) {
        EXPECT_EQ(ok(command, {{"scope", "a-1"}}), failure("SECRET_NAME_INVALID")) << command;
        EXPECT_EQ(ok(command, {{"name", nullptr}}), failure("SECRET_NAME_INVALID")) << command;
    }
    EXPECT_EQ(call("secret_get", {{"name", 5}}).kind, Outcome::Kind::Reject);
    EXPECT_EQ(call("secret_list", {{"scope", 5}}).kind, Outcome::Kind::Reject);
    EXPECT_EQ(call("secret_set", Json::object()).kind, Outcome::Kind::Reject) << "request is required";
    // Request fields that are not strings count as absent.
    EXPECT_EQ(ok("secret_set", {{"request", "ajiKey"}}), failure("SECRET_NAME_INVALID"));
    EXPECT_EQ(ok("secret_set", {{"request", {{"name", "ajiKey"}, {"value", 12345}}}}), failure("SECRET_VALUE_INVALID"));
    EXPECT_EQ(ok("secret_set", {{"request", {{"name", "ajiKey"}, {"scope", 1}, {"value", "v"}}}}), (Json{{"ok", true}}));
    EXPECT_EQ(ok("secret_get", {{"name", "ajiKey"}})["value"], "v");
    EXPECT_EQ(app_.commands().find("secret_remove")->runs, Runs::Dispatcher);
}

TEST_F(VaultCommands, AnotherWindowIsDenied) {
    std::shared_ptr<test::CaptureSink> sink;
    dispatch_request(app_, test::make_request("secret_get", {{"name", "ajiKey"}}, "editor", "lumivander://localhost/ui.html", &sink));
    EXPECT_EQ(test::outcome_json(sink->wait()), failure("SECRET_CALLER_DENIED"));
}

TEST_F(VaultCommands, NoValueReachesTheLog) {
    clear_log_ring();
    ok("secret_set", {{"request", {{"name", "ajiKey"}, {"value", "sk-k4-vault-secret"}}}});
    ok("secret_get", {{"name", "ajiKey"}});
    ok("secret_set", {{"request", {{"name", "ajiKey"}, {"value", std::string(20000, 'x') + "sk-k4-vault-secret"}}}});
    EXPECT_EQ(recent_log_lines().find("sk-k4-vault-secret"), std::string::npos);
}

// ---- the real Secret Service

struct EnvOverride {
    EnvOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvOverride() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

TEST(VaultSystemStore, WithoutASessionBusEveryCallIsUnavailableAndNothingHangs) {
    EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    EnvOverride runtime("XDG_RUNTIME_DIR", nullptr);
    EnvOverride display("DISPLAY", ":97");  // would invite an X11 bus autolaunch
    auto store = platform::make_system_secret_store(std::string(kSecretService));
    for (const char* op : {"get", "set", "remove", "list"})
        EXPECT_EQ(secret_vault_command(*store, kMain, op, std::string("ajiKey"), std::string("s"), std::string("v")),
                  failure("SECRET_VAULT_UNAVAILABLE"))
            << op;
}

class RealKeyring : public testing::Test {
protected:
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus)
            GTEST_SKIP() << "no D-Bus session: the real-keyring tests run under scripts/run-tests "
                            "(dbus-run-session with an unlocked gnome-keyring)";
        store_ = platform::make_system_secret_store(std::string(kSecretService));
        if (!store_->open()) GTEST_SKIP() << "no Secret Service answers on this session bus";
        // A scope of our own, so parallel runs never see each other's entries.
        scope_ = "t-" + sha256_hex(std::to_string(random_u64())).substr(0, 16);
    }
    void TearDown() override {
        if (!store_) return;
        for (auto n : kSecretNames) secret_vault_command(*store_, kMain, "remove", std::string(n), scope_, std::nullopt);
    }
    Json run(std::string_view op, std::optional<std::string> name, std::optional<std::string> value = std::nullopt) {
        return secret_vault_command(*store_, kMain, op, std::move(name), scope_, std::move(value));
    }
    std::shared_ptr<platform::SecretStore> store_;
    std::string scope_;
};

TEST_F(RealKeyring, RoundTripsThroughTheSecretService) {
    EXPECT_EQ(run("get", "ajiKey"), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(run("list", std::nullopt)["names"], Json::array());
    std::string value = "  sk-密钥-";
    value.append(16384 - value.size(), 'k');
    ASSERT_EQ(value.size(), 16384u);
    EXPECT_EQ(run("set", "ajiKey", value), (Json{{"ok", true}}));
    EXPECT_EQ(run("set", "rememberedLoginToken", "token-1"), (Json{{"ok", true}}));
    EXPECT_EQ(run("get", "ajiKey")["value"], value);
    EXPECT_EQ(run("set", "ajiKey", "sk-second"), (Json{{"ok", true}}));
    EXPECT_EQ(run("get", "ajiKey")["value"], "sk-second") << "a write replaces the entry";
    EXPECT_EQ(run("list", std::nullopt)["names"], (Json{"ajiKey", "rememberedLoginToken"}));
    EXPECT_EQ(secret_vault_command(*store_, kMain, "get", std::string("ajiKey"), scope_ + "-other", std::nullopt)["value"],
              nullptr);
    EXPECT_EQ(run("remove", "ajiKey"), (Json{{"ok", true}}));
    EXPECT_EQ(run("remove", "ajiKey"), (Json{{"ok", true}}));
    EXPECT_EQ(run("get", "ajiKey")["value"], nullptr);
    EXPECT_EQ(run("list", std::nullopt)["names"], (Json{"rememberedLoginToken"}));
}

// What another program sees in the keyring: the service's schema and the entry id, never
// the name or the scope.
TEST_F(RealKeyring, TheKeyringHoldsOnlyTheEntryId) {
    ASSERT_EQ(run("set", "comfyKey", "sk-comfy"), (Json{{"ok", true}}));
    const std::string id = secret_entry_id(scope_, "comfyKey");
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    ASSERT_TRUE(bus) << (err ? err->message : "");
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attrs, "{ss}", "id", id.c_str());
    GVariant* found = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "SearchItems",
                                                  g_variant_new("(a{ss})", &attrs), G_VARIANT_TYPE("(aoao)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    ASSERT_TRUE(found) << (err ? err->message : "");
    GVariant* unlocked = g_variant_get_child_value(found, 0);
    ASSERT_EQ(g_variant_n_children(unlocked), 1u);
    const char* path = nullptr;
    g_variant_get_child(unlocked, 0, "&o", &path);
    auto property = [&](const char* name) {
        GVariant* v = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties",
                                                  "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Item", name),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        GVariant* inner = nullptr;
        g_variant_get(v, "(v)", &inner);
        gchar* text = g_variant_print(inner, FALSE);
        std::string out = text;
        g_free(text);
        g_variant_unref(inner);
        g_variant_unref(v);
        return out;
    };
    std::string attributes = property("Attributes");
    std::string label = property("Label");
    EXPECT_NE(attributes.find(id), std::string::npos) << attributes;
    EXPECT_NE(attributes.find(std::string(kSecretService)), std::string::npos) << attributes;
    for (const std::string& clear : {std::string("comfyKey"), scope_, std::string("sk-comfy")}) {
        EXPECT_EQ(attributes.find(clear), std::string::npos) << attributes;
        EXPECT_EQ(label.find(clear), std::string::npos) << label;
    }
    g_variant_unref(unlocked);
    g_variant_unref(found);
    g_object_unref(bus);
}

}  // namespace
}  // namespace k4
