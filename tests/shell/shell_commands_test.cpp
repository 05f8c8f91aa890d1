/*
 * Checks the shell commands and the helpers behind them: which addresses may be opened, what the
 * debug log keeps, how items are removed by id and which folder entries are listed. The address
 * rules, the id removal and the folder listing are tested by calling the helper directly. The
 * command tests send a request through the dispatcher to a fake desktop and compare the outcome
 * that the capture sink received. Each of them gets its own App and desktop from the fixture, but
 * the log ring is shared state and is cleared before it is read.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/app.h"
#include "core/log.h"
#include "k4_test_support.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_event_loop.h"
#include "shell/dispatcher.h"
#include "shell/shell_helpers.h"

namespace k4 {
namespace {

struct UrlCase {
    const char* name;
    std::string url;
    std::optional<std::string> opened;
};

// gtest prints a failing parameter through this operator, so the report shows the case name.
std::ostream& operator<<(std::ostream& o, const UrlCase& c) { return o << c.name; }

class ExternalUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ExternalUrlTest, OpensOnlyWebAddressesThatPassEveryRule) {
    const auto& c = GetParam();
    EXPECT_EQ(checked_external_url(c.url), c.opened) << c.url;
}

// Needs n of at least 20, the length of the fixed prefix, because the subtraction is unsigned and
// would wrap below that. For 2048 it appends 2028 letters.
std::string of_bytes(std::size_t n) {
    std::string u = "https://example.com/";
    u.append(n - u.size(), 'a');
    return u;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ExternalUrlTest,
    ::testing::Values(
        UrlCase{"trimmed_case_kept", "  HTTPS://Example.COM/Path?q=1 \u3000", "HTTPS://Example.COM/Path?q=1"},
        UrlCase{"plain_http", "http://example.com", "http://example.com"},
        UrlCase{"localhost_with_port", "http://localhost:8188/x", "http://localhost:8188/x"},
        UrlCase{"intranet_name", "http://intranet/x", std::nullopt},
        UrlCase{"port_without_host", "http://:8080/x", std::nullopt},
        UrlCase{"empty_authority", "https:///path", std::nullopt},
        UrlCase{"file_scheme", "file:///etc/passwd", std::nullopt},
        UrlCase{"script_scheme", "javascript:alert(1)", std::nullopt},
        UrlCase{"tab_inside", "https://exa\tmple.com/", std::nullopt},
        UrlCase{"line_feed_inside", "https://example.com/\nx", std::nullopt},
        UrlCase{"c1_control", "https://example.com/\u0085x", std::nullopt},
        UrlCase{"space_in_host", "https://exa mple.com/", std::nullopt},
        UrlCase{"ideographic_space_in_host", "https://exa\u3000mple.com/", std::nullopt},
        UrlCase{"ampersand_path", "https://example.com/a&b|c^\"d", "https://example.com/a&b|c^\"d"},
        // User information is part of the host text: with a dot it passes, as the rules say.
        UrlCase{"userinfo_dotted", "https://a.b@example.com/", "https://a.b@example.com/"},
        UrlCase{"userinfo_password_makes_host_the_user", "https://user:pw@example.com", std::nullopt},
        UrlCase{"userinfo_colon_no_dot", "https://user:pw@intranet", std::nullopt},
        UrlCase{"empty", "   ", std::nullopt},
        UrlCase{"max_length", of_bytes(2048), of_bytes(2048)},
        UrlCase{"too_long", of_bytes(2049), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class ShellCommandsTest : public ::testing::Test {
protected:
    ShellCommandsTest() : app(AppIdentity{}, std::make_unique<platform::FakeEventLoop>()) {
        desktop = std::make_shared<platform::FakeDesktop>();
        app.services().add<platform::Desktop>(desktop, "Desktop");
        register_shell_commands(app.commands());
    }
    Outcome call(std::string command, Json args) {
        // make_request fills this pointer, and the outcome is then read from the sink it points
        // to.
        std::shared_ptr<test::CaptureSink> sink;
        dispatch_request(app, test::make_request(std::move(command), std::move(args), "editor", std::nullopt, &sink));
        return sink->wait();
    }
    App app;
    std::shared_ptr<platform::FakeDesktop> desktop;
};

TEST_F(ShellCommandsTest, OpenExternalUrlHandsTheTrimmedAddressToTheDesktop) {
    EXPECT_EQ(call("open_external_url", {{"url", " https://Example.com/a&b "}}).body, "true");
    EXPECT_EQ(call("open_external_url", {{"url", "file:///x"}}).body, "false");
    desktop->accept = false;
    EXPECT_EQ(call("open_external_url", {{"url", "https://example.com"}}).body, "false");
    // The first and third addresses were recorded. The desktop saw the third although it declined
    // it, while the file address was stopped before reaching it.
    ASSERT_EQ(desktop->opened.size(), 2u);
    EXPECT_EQ(desktop->opened[0], "https://Example.com/a&b");
}

TEST_F(ShellCommandsTest, DebugLogKeepsClickThroughTracesOutOfTheRing) {
    clear_log_ring();
    EXPECT_EQ(call("debug_log", {{"message", "[穿透#12] hit"}}).body, "null");
    EXPECT_EQ(recent_log_lines(), "");
    call("debug_log", {{"message", std::string(700, 'x')}});
    std::string ring = recent_log_lines();
    // The 700 letters are cut to 595 and an ellipsis. With the five characters of "[ui] " that
    // makes 600 before the ellipsis.
    EXPECT_NE(ring.find(" [ui] " + std::string(595, 'x') + "…"), std::string::npos);
    EXPECT_EQ(call("debug_log", {{"message", 3}}).kind, Outcome::Kind::Reject);
}

TEST(IdsDiffer, ComparesIdsAsJsonValues) {
    Json list = Json::array({{{"id", 5}}, {{"id", 5.0}}, {{"id", "5"}}, {{"id", 6}}, {{"x", 1}}, {{"id", nullptr}}});
    // Only the integer 5 goes: 5.0 and the string "5" count as different ids. The second removal
    // passes no id, which matches a missing id and a null one alike, so both of those items go.
    remove_items_with_id(list, {{"id", 5}});
    EXPECT_EQ(list, Json::parse(R"([{"id":5.0},{"id":"5"},{"id":6},{"x":1},{"id":null}])"));
    remove_items_with_id(list, Json::object());
    EXPECT_EQ(list, Json::parse(R"([{"id":5.0},{"id":"5"},{"id":6}])")) << "no id removes the items without one";
}

TEST(FolderEntries, ListsRealFoldersOnly) {
    test::TempHome home;
    auto dir = home.path() / "storage";
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directories(home.path() / "elsewhere");
    std::filesystem::create_directory_symlink(home.path() / "elsewhere", dir / "link");
    std::ofstream(dir / "file.txt") << "x";
    // The plain file and the link are left out, although the link leads to a real folder. A folder
    // that does not exist gives an empty list, not an error.
    auto entries = list_folder_entries(dir);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "real");
    EXPECT_EQ(entries[0].path, dir / "real");
    EXPECT_TRUE(list_folder_entries(home.path() / "missing").empty());
}

}  // namespace
}  // namespace k4
