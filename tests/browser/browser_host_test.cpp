// The embedded browser's actions against the recording window shell and browser layer:
// curtain, view placement, the address fence, the task lock, the browser window, and the
// image import against a real web server on loopback.
#include <curl/curl.h>
#include <png.h>
#include <webp/encode.h>

#include <fstream>
#include <regex>
#include <thread>

#include "browser/browser_host.h"
#include "browser/browser_import.h"
#include "piped_child.h"
#include "platform/fake/fake_browser_layer.h"
#include "window_fixture.h"

namespace k4 {
namespace {

using platform::FakeBrowserLayer;

const std::string kView(kBrowserViewLabel);
const std::string kWindow(kBrowserWindowLabel);
// The address rule has two refusals. kPlainWeb answers an address that parses but has another
// scheme, carries a user or password, or is too long. kInvalid answers text that does not parse as
// an address at all. A case that expects one and gets the other is a failure too.
const std::string kPlainWeb = "仅支持不含账号口令的 HTTP 或 HTTPS 地址";
const std::string kInvalid = "请输入有效的网页或图片地址";

// Drives the actions through dispatch_request, so the argument checks and the origin check run as
// they would for a real page, with FakeBrowserLayer in place of a web view. The window fixture
// supplies the app, the loop and the recording shell that the tests read afterwards.
class BrowserTest : public test::WindowFixture {
protected:
    BrowserTest() {
        layer = std::make_shared<FakeBrowserLayer>();
        app->services().add<platform::BrowserLayer>(layer, "BrowserLayer");
        // The settings object is shared with the app, so a change made through this pointer after
        // registration still reaches the commands. BrowserImportTest relies on that when it fills
        // in allowed_test_peer.
        settings = std::make_shared<BrowserSettings>();
        settings->start_page = "https://start.example/";
        app->services().add(settings, "BrowserSettings");
        register_browser_commands(app->commands());
        install_browser_menu(*app);
    }

    // Sends one action and waits for its outcome, then drains the loop so that work the action
    // posted there has run before the test looks at the fakes. A rejection is wrapped as
    // {"rejected": text}, which lets one comparison cover both success and failure. The default
    // label and page are the pair that the origin check accepts.
    Json browser(const std::string& action, Json input = Json::object(), const std::string& label = "main",
                 const std::string& page = "lumivander://localhost/ui.html") {
        std::shared_ptr<test::CaptureSink> sink;
        dispatch_request(*app, test::make_request("browser_request", Json{{"action", action}, {"input", input}}, label, page, &sink));
        Outcome o = sink->wait(std::chrono::seconds(40));
        loop->drain();
        return o.kind == Outcome::Kind::Reject ? Json{{"rejected", parse_json(o.body)}} : parse_json(o.body);
    }
    // Holds the host's lock only for this one read. The value shows whether an action counted as a
    // change, so tests compare it before and after rather than with a fixed number.
    std::uint64_t generation() { return app->state<BrowserHost>()->data.lock()->generation; }
    bool has_op(const std::string& op) {
        auto ops = layer->ops_snapshot();
        return std::find(ops.begin(), ops.end(), op) != ops.end();
    }

    std::shared_ptr<FakeBrowserLayer> layer;
    std::shared_ptr<BrowserSettings> settings;
};

TEST_F(BrowserTest, OnlyTheMainPageMayAskAndUnknownActionsAreNamed) {
    // The first three rows each break one part of the origin: the window label, the page's path,
    // and its scheme and host. The last row has a good origin, so its refusal comes from the
    // lookup of the action's name.
    struct Case {
        std::string label, page, action, text;
    } cases[] = {
        {"l4", "lumivander://localhost/ui.html", "state", "浏览器操作仅允许来自本机主界面"},
        {"main", "lumivander://localhost/other.html", "state", "浏览器操作仅允许来自本机主界面"},
        {"main", "https://evil.example/ui.html", "state", "浏览器操作仅允许来自本机主界面"},
        {"main", "lumivander://localhost/ui.html", "fly", "未知浏览器操作"},
    };
    for (const auto& c : cases) EXPECT_EQ(browser(c.action, {}, c.label, c.page), (Json{{"rejected", c.text}})) << c.label << c.page;
    // A request with no page address at all gets its own text, distinct from the one for a wrong
    // page. The body is a bare JSON string here, because this call skips the wrapping that
    // browser() does.
    std::shared_ptr<test::CaptureSink> sink;
    dispatch_request(*app, test::make_request("browser_request", Json{{"action", "state"}}, "main", std::nullopt, &sink));
    EXPECT_EQ(parse_json(sink->wait().body), Json("无法确认本机界面来源"));
    // The action is a required text: the frame refuses it before any action is looked up; the
    // input is any value and counts as empty unless it is an object.
    struct Bad {
        Json args;
        std::string why;
    } bad[] = {
        {Json::object(), "缺少这个参数"},
        {Json{{"action", nullptr}}, "缺少这个参数"},
        {Json{{"action", 5}}, "需要文字，收到整数"},
    };
    for (const auto& b : bad) {
        dispatch_request(*app, test::make_request("browser_request", b.args, "main", "lumivander://localhost/ui.html", &sink));
        Outcome o = sink->wait();
        EXPECT_EQ(o.kind, Outcome::Kind::Reject) << b.args.dump();
        EXPECT_EQ(parse_json(o.body), Json(argument_error_text("browser_request", "action", b.why))) << b.args.dump();
    }
    dispatch_request(*app, test::make_request("browser_request", Json{{"action", "state"}, {"input", "yes"}}, "main", "lumivander://localhost/ui.html", &sink));
    EXPECT_EQ(parse_json(sink->wait().body)["open"], false);
}

TEST_F(BrowserTest, OpenRaisesTheCurtainAndCoversTheRightHalfBelowTheBand) {
    // The window starts on top, so the single "set_always_on_top false" expected below is a real
    // change of state and not a call that would be made anyway.
    layer->flags["main"].on_top = true;
    // With no url the view opens the start page from the settings, and with no fullscreen flag the
    // curtain goes up. Most other tests pass fullscreen false to keep the main window out of the
    // picture.
    Json s = browser("open");
    ASSERT_FALSE(s.contains("rejected")) << s.dump();
    EXPECT_EQ(s["workspace"], true);
    EXPECT_EQ(s["open"], true);
    EXPECT_EQ(s["url"], "https://start.example/");
    EXPECT_TRUE(layer->flags["main"].fullscreen);
    EXPECT_TRUE(layer->flags["main"].resizable);
    EXPECT_EQ(count_ops("set_always_on_top false main"), 1u);
    // With no bounds given the view starts at half the width, 800 / 2 = 400, and takes the other
    // 400. The band above it is 60 high, which leaves 600 - 60 = 540 for the height.
    auto v = layer->remote(kView);
    ASSERT_TRUE(v);
    // The fake main window is 800 x 600 logical.
    EXPECT_EQ((std::vector<double>{v->x, v->y, v->width, v->height}), (std::vector<double>{400, 60, 400, 540}));
    EXPECT_TRUE(v->visible);

    // The curtain already up: nothing changes in the window, the reply still says so.
    shell->ops.clear();
    EXPECT_EQ(browser("workspace")["workspace"], true);
    EXPECT_TRUE(shell->ops_snapshot().empty()) << ::testing::PrintToString(shell->ops_snapshot());
    // A second open navigates the one view; the curtain stays as it is.
    s = browser("open", {{"url", "https://b.example/x"}, {"fullscreen", false}});
    EXPECT_EQ(s["url"], "https://b.example/x");
    EXPECT_EQ(count_ops("set_always_on_top false main"), 0u);

    // Closing hands main back: not full screen, its old size and place, and the topmost policy.
    shell->ops.clear();
    s = browser("close");
    EXPECT_EQ(s["open"], false);
    EXPECT_EQ(s["workspace"], false);
    EXPECT_FALSE(layer->flags["main"].fullscreen);
    EXPECT_EQ(count_ops("set_outer_size 800x600 main"), 1u) << ::testing::PrintToString(shell->ops_snapshot());
    EXPECT_EQ(count_ops("set_outer_position 100,50 main"), 1u);
}

// The cases run on one view in turn, so they also show that a call does not inherit from the one
// before it: the row with no input goes back to the default rectangle and is visible again right
// after a row that hid the view.
TEST_F(BrowserTest, SetBoundsClampsToTheMainWindowAndHidesOnAsk) {
    EXPECT_EQ(browser("setBounds", {{"x", 10}})["open"], false);  // before open: no failure
    browser("open", {{"fullscreen", false}});
    // The origin is clamped first and the size then fits what is left. x = 10000 becomes 799, so
    // one unit of width remains (800 - 799), and y = 10 leaves 590. A width of 5000 at x = 10
    // becomes 790, and a height of -3 becomes 1, never zero or less. Text such as "ten" counts as
    // not given, so x falls back to 400.
    struct Case {
        Json input;
        std::vector<double> rect;
        bool visible;
    } cases[] = {
        {{{"x", -50}, {"y", -5}}, {0, 0, 800, 600}, true},
        {{{"x", 10000}, {"y", 10}}, {799, 10, 1, 590}, true},
        {{{"x", 10}, {"y", 20}, {"width", 5000}, {"height", -3}}, {10, 20, 790, 1}, true},
        {{{"x", "ten"}, {"visible", false}}, {400, 60, 400, 540}, false},
        {Json::object(), {400, 60, 400, 540}, true},
    };
    for (const auto& c : cases) {
        Json s = browser("setBounds", c.input);
        ASSERT_FALSE(s.contains("rejected")) << s.dump();
        auto v = *layer->remote(kView);
        EXPECT_EQ((std::vector<double>{v.x, v.y, v.width, v.height}), c.rect) << c.input.dump();
        EXPECT_EQ(v.visible, c.visible) << c.input.dump();
    }
}

TEST_F(BrowserTest, AddressRule) {
    struct Case {
        std::string in, out;  // out: the normalised address or the failure text
    } cases[] = {
        {"https://Example.COM", "https://example.com/"},
        {"  http://a.example:80/p q?x=1#f ", "http://a.example/p%20q?x=1#f"},
        {"https://a.example:8443/x", "https://a.example:8443/x"},
        {"ftp://a.example/", kPlainWeb},
        {"https://u:p@a.example/", kPlainWeb},
        {"https://u@a.example/", kPlainWeb},
        {"javascript:alert(1)", kPlainWeb},
        {"data:text/html,x", kPlainWeb},
        {"file:///etc/passwd", kPlainWeb},
        {"https://a.example/" + std::string(16385 - 18, 'a'), kPlainWeb},
        {"not a url", kInvalid},
        {"https://", kInvalid},
        {"https://a.example:99999/", kInvalid},
        {"", kInvalid},
    };
    for (const auto& c : cases) {
        auto r = validate_browser_url(c.in);
        EXPECT_EQ(r ? *r : r.error(), c.out) << c.in;
    }
    // The longest address that is still accepted, exactly 16384 characters. Together with the
    // 16385 row above it pins the limit from both sides.
    EXPECT_TRUE(validate_browser_url("https://a.example/" + std::string(16384 - 18, 'a')));
    // The same rule seen through the navigate action: its text arrives unchanged as the rejection.
    // The last navigation succeeds, so a refused address does not leave the view stuck.
    browser("open", {{"fullscreen", false}});
    EXPECT_EQ(browser("navigate", {{"url", "http://[2606:4700::1111]/x"}})["url"], "http://[2606:4700::1111]/x") << "an IPv6 site opens at its own address";
    EXPECT_EQ(browser("navigate", {{"url", "ftp://x.example/"}}), (Json{{"rejected", kPlainWeb}}));
    EXPECT_EQ(browser("navigate", {{"url", "nonsense"}}), (Json{{"rejected", kInvalid}}));
    EXPECT_EQ(browser("navigate", {{"url", "https://c.example/"}})["url"], "https://c.example/");
}

TEST_F(BrowserTest, PopupsOnlyForTheSignInHostsOthersOpenInTheView) {
    // The host is compared as a whole and without regard to case. A host that merely contains
    // accounts.google.com is refused, and so is the bare parent google.com, so neither a substring
    // nor a suffix test would pass this table.
    for (auto [url, allowed] : std::vector<std::pair<std::string, bool>>{{"https://accounts.google.com/o", true},
                                                                         {"https://ACCOUNTS.GOOGLE.COM/", true},
                                                                         {"https://www.midjourney.com/", true},
                                                                         {"https://evil-accounts.google.com.example/", false},
                                                                         {"https://google.com/", false}})
        EXPECT_EQ(is_allowed_browser_host(url), allowed) << url;
    browser("open", {{"fullscreen", false}});
    // The hooks handed to the view are called directly, in the way a web view would call them.
    // new_window answers false, so no popup is made, and the address goes to the existing view
    // instead. The loop is drained before the address is read so that a posted navigation has run.
    auto hooks = layer->remote(kView)->options.hooks;
    EXPECT_FALSE(hooks.new_window("https://news.example/a"));
    loop->drain();
    EXPECT_EQ(layer->remote_url(kView), "https://news.example/a");
    // The fence of the page's own navigations.
    for (auto [url, allowed] : std::vector<std::pair<std::string, bool>>{
             {"https://ok.example/", true}, {"file:///etc/passwd", false}, {"lumivander://localhost/ui.html", false},
             {"ipc://localhost/platform_info", false}, {"data:text/html,hi", false}, {"about:blank", true}})
        EXPECT_EQ(hooks.allow_navigation(url), allowed) << url;
}

TEST_F(BrowserTest, HistoryStepsThatCannotGoAreNoFailure) {
    browser("open", {{"fullscreen", false}});
    // Only the start page has been loaded, so there is nowhere to go back to. The reply is the
    // ordinary state with canGoBack false. After the navigation below the history is start, two:
    // back lands on start with a forward step available, and forward returns to two.
    Json s = browser("back");
    EXPECT_EQ(s["canGoBack"], false);
    browser("navigate", {{"url", "https://two.example/"}});
    EXPECT_EQ(browser("state")["canGoBack"], true);
    s = browser("back");
    EXPECT_EQ(s["url"], "https://start.example/");
    EXPECT_EQ(s["canGoForward"], true);
    EXPECT_EQ(browser("forward")["url"], "https://two.example/");
    // From here the fake leaves history steps unanswered, so the action has to end by its own
    // timeout. The 40 seconds that browser() waits must stay longer than that timeout, or the test
    // would give up before the rejection arrives.
    layer->history_never_answers = true;
    EXPECT_EQ(browser("back"), (Json{{"rejected", "浏览器导航超时"}}));
}

TEST_F(BrowserTest, TaskLockHidesWithoutReloadingAndRefusesPageActions) {
    // The lock state has to be a boolean. Text is refused rather than read as true, so a malformed
    // request cannot change the lock.
    EXPECT_EQ(browser("taskLock", {{"locked", "yes"}}), (Json{{"rejected", "浏览器任务锁状态无效"}}));
    // Locked before the view exists: it is made and placed, and stays hidden.
    browser("taskLock", {{"locked", true}});
    EXPECT_EQ(browser("open", {{"fullscreen", false}})["open"], true);
    EXPECT_FALSE(layer->remote(kView)->visible);
    // Closes the hidden view and lifts the lock so that the second half starts from a visible page
    // that has finished loading. Its load count is then the reference for the check that locking
    // never reloads.
    browser("close");
    browser("taskLock", {{"locked", false}});
    browser("open", {{"fullscreen", false}});
    int loads = layer->remote(kView)->loads;
    auto before = generation();
    browser("taskLock", {{"locked", true}});
    // Locking twice is one change: the generation rises by 1 and not by 2. A repeated request
    // therefore does not disturb work that is tied to the current generation.
    Json s = browser("taskLock", {{"locked", true}});
    EXPECT_EQ(generation(), before + 1);
    EXPECT_EQ(s["taskLocked"], true);
    EXPECT_FALSE(layer->remote(kView)->visible);
    // The address passed along is a valid one, so nothing but the lock can be the cause of the
    // refusal. All five actions answer with the same text.
    for (std::string action : {"navigate", "back", "forward", "reload", "importImage"})
        EXPECT_EQ(browser(action, {{"url", "https://x.example/a.png"}}), (Json{{"rejected", std::string(kTaskLockText)}})) << action;
    // Placement still works; the view stays hidden; open neither navigates nor places it.
    EXPECT_FALSE(browser("setBounds", {{"x", 1}}).contains("rejected"));
    EXPECT_FALSE(layer->remote(kView)->visible);
    EXPECT_EQ(browser("open", {{"url", "https://other.example/"}, {"fullscreen", false}})["url"], "https://start.example/");
    EXPECT_EQ(layer->remote(kView)->loads, loads) << "the locked page was reloaded or navigated";
    // Lifting the lock shows the view again by itself, with no further open or setBounds from the
    // page. The state event checked next is how the page learns of such changes.
    browser("taskLock", {{"locked", false}});
    EXPECT_TRUE(layer->remote(kView)->visible);
    EXPECT_FALSE(sent("browser:state").empty());
}

TEST_F(BrowserTest, FailuresOfCloseAndOfTheFenceLeaveNothingHalfDone) {
    // When the fence cannot be put up, open fails and takes the view away again. A view that
    // stayed would show web pages without the isolation the rejection speaks of.
    layer->fail_fence = true;
    EXPECT_EQ(browser("open", {{"fullscreen", false}}), (Json{{"rejected", "浏览器权限隔离失败"}}));
    EXPECT_FALSE(layer->remote_exists(kView));
    layer->fail_fence = false;
    browser("open");
    layer->fail_close = true;
    EXPECT_EQ(browser("close"), (Json{{"rejected", "关闭网页失败"}}));
    // The main window has its placement back even though the view refused to go.
    EXPECT_FALSE(layer->flags["main"].fullscreen);
    EXPECT_EQ(count_ops("set_outer_size 800x600 main"), 1u);
    // The curtain counts as down even though the close was rejected. If its flag stayed set, the
    // window would already be back at its old size while the host still believed it covered the
    // screen.
    EXPECT_FALSE(browser_curtain_active(*app->state<BrowserHost>()));
    // A curtain raised over a full-screen window leaves its size and place alone.
    layer->fail_close = false;
    browser("close");
    // The window is full screen before the curtain rises. Lowering the curtain must return to that
    // state, so full screen stays on and no outer size is set.
    layer->flags["main"].fullscreen = true;
    shell->ops.clear();
    browser("workspace");
    browser("workspace", {{"open", false}});
    EXPECT_TRUE(layer->flags["main"].fullscreen);
    EXPECT_EQ(count_ops("set_outer_size 800x600 main"), 0u);
}

TEST_F(BrowserTest, BrowserWindowActions) {
    // The reply when there is no browser window. Asking for the state, hiding and closing all
    // answer with it and count as success. Showing the window and running a script need one to
    // exist, so those two are rejected.
    Json closed{{"open", false}, {"title", ""}, {"url", ""}, {"visible", false}};
    EXPECT_EQ(browser("windowState"), closed);
    EXPECT_EQ(browser("showWindow"), (Json{{"rejected", "请先打开内置浏览器窗口"}}));
    EXPECT_EQ(browser("evalWindow", {{"script", "1"}}), (Json{{"rejected", "请先打开内置浏览器窗口"}}));
    EXPECT_EQ(browser("hideWindow"), closed);
    EXPECT_EQ(browser("closeWindow"), closed);

    // A width that is not a number is ignored and the default of 1200 is used. The window keeps
    // its data in a folder of its own, and hidden makes it exist without being shown.
    Json s = browser("openWindow", {{"hidden", true}, {"width", "wide"}, {"url", "https://mj.example/imagine"}});
    EXPECT_EQ(s, (Json{{"open", true}, {"title", "内置浏览器"}, {"url", "https://mj.example/imagine"}, {"visible", false}}));
    auto w = *layer->remote(kWindow);
    EXPECT_EQ(w.window.width, 1200);
    EXPECT_EQ(w.window.height, 820);
    EXPECT_EQ(w.window.min_width, 520);
    EXPECT_EQ(w.options.data_dir.filename(), "browser-profile-window");
    // A second openWindow reuses the window and shows it. The third call asks for hidden again,
    // yet a window already on view is not taken away. The address is the same each time, so the
    // load count stays at 1.
    EXPECT_EQ(browser("openWindow", {{"url", "https://mj.example/imagine"}})["visible"], true);
    EXPECT_EQ(browser("openWindow", {{"hidden", true}, {"url", "https://mj.example/imagine"}})["visible"], true);
    EXPECT_EQ(layer->remote(kWindow)->loads, 1) << "the same address was loaded again";
    EXPECT_EQ(browser("hideWindow")["visible"], false);
    EXPECT_EQ(browser("showWindow")["visible"], true);

    // The scripted answer is JSON text that itself holds a JSON string. evalWindow passes it on
    // undecoded, quotes and backslashes included, so the caller has to parse it once to get the
    // string and again to get the object.
    layer->script_answers["JSON.stringify({a:1})"] = "\"{\\\"a\\\":1}\"";
    EXPECT_EQ(browser("evalWindow", {{"script", "JSON.stringify({a:1})"}}), (Json{{"result", "\"{\\\"a\\\":1}\""}}));
    layer->script_answers[""] = "";
    EXPECT_EQ(browser("evalWindow"), (Json{{"result", ""}}));
    // The window is no part of the lock.
    browser("taskLock", {{"locked", true}});
    EXPECT_EQ(browser("openWindow", {{"url", "https://mj.example/other"}})["url"], "https://mj.example/other");
    EXPECT_EQ(browser("closeWindow")["open"], false);
}

// IPv6 hosts as the web view's own parser reads them: brackets kept, the address written in its
// short form, a zone index refused (a page can only name an address, never an interface).
TEST_F(BrowserTest, AddressRuleKeepsIpv6Hosts) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"http://[::1]:8080/y", "http://[::1]:8080/y"},
        {"http://[2606:4700::1111]/x", "http://[2606:4700::1111]/x"},
        {"http://[2606:4700:0:0:0:0:0:1111]/x", "http://[2606:4700::1111]/x"},
        {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
        {"https://[FE80::A:1]/", "https://[fe80::a:1]/"},
        {"http://[::]/", "http://[::]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},          // the longest zero run
        {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},        // of two equal runs, the first
        {"http://[1:2:3:4:5:6:7:0]/", "http://[1:2:3:4:5:6:7:0]/"},      // one zero piece stays
        {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},       // v4-mapped
        {"http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:102:304]/"},
        {"https://[::1]:443/", "https://[::1]/"},
        {"http://[fe80::1%25eth0]/", kInvalid},                          // zone index
        {"http://[fe80::1%eth0]/", kInvalid},
        {"http://[1:2:3:4:5:6:7:8:9]/", kInvalid},
        {"http://[1::2::3]/", kInvalid},
        {"http://[::1:]/", kInvalid},
        {"http://[::ffff:127.0.0.01]/", kInvalid},
        {"http://[::1.2.3]/", kInvalid},
        {"http://[12345::1]/", kInvalid},
        {"http://[::1]x/", kInvalid},
        {"http://[::1/", kInvalid},
        {"http://[]/", kInvalid},
        {"http://u:p@[::1]/", kPlainWeb},
    };
    for (const auto& c : cases) {
        auto r = validate_browser_url(c.in);
        EXPECT_EQ(r ? *r : r.error(), c.out) << c.in;
    }
}

TEST(BrowserImportRules, OnlyPublicAddressesAreFetched) {
    struct Case {
        std::string ip;
        bool allowed;
    } cases[] = {
        {"93.184.216.34", true},   {"2606:4700::1111", true},  {"127.0.0.1", false},       {"0.0.0.0", false},
        {"10.1.2.3", false},       {"172.16.0.1", false},      {"172.31.255.255", false},  {"172.32.0.1", true},
        {"192.168.1.1", false},    {"100.64.0.1", false},      {"100.128.0.1", true},      {"169.254.169.254", false},
        {"224.0.0.1", false},      {"255.255.255.255", false}, {"::1", false},             {"::", false},
        {"fe80::1", false},        {"fc00::1", false},         {"fd12::1", false},         {"ff02::1", false},
        {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"64:ff9b::7f00:1", false},
    };
    for (const auto& c : cases) {
        auto ip = platform::parse_ip_literal(c.ip);
        ASSERT_TRUE(ip) << c.ip;
        EXPECT_EQ(browser::is_public_address(*ip), c.allowed) << c.ip;
    }
}

// ---- images made here, served by the double

std::string png_bytes(std::uint32_t w, std::uint32_t h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_GRAY;
    // Grey means one byte per pixel. The cast comes before the multiplication so the product is
    // computed in size_t.
    std::vector<png_byte> pixels(static_cast<std::size_t>(w) * h, 0x80);
    // libpng is called twice: with no buffer it only reports the size needed, then it writes into
    // a string of that size. The final resize trims the string to what was really written.
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
    out.resize(size);
    return out;
}

// A PNG whose header claims a size it does not carry (the limits refuse it from the header).
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
    std::string s = png_bytes(1, 1);
    // In a PNG the width sits at bytes 16 to 19 and the height at 20 to 23, after the 8-byte
    // signature and the chunk's length and type, highest byte first. 16385 is 0x4001 and becomes
    // 00 00 40 01. The chunk's checksum and the pixel data still belong to the 1 x 1 image, so
    // only a check that reads the header alone sees the claimed size.
    for (int i = 0; i < 4; ++i) {
        s[16 + i] = static_cast<char>((w >> (24 - 8 * i)) & 0xFF);
        s[20 + i] = static_cast<char>((h >> (24 - 8 * i)) & 0xFF);
    }
    return s;
}

std::string webp_bytes() {
    std::vector<std::uint8_t> rgba(8 * 4 * 4, 200);
    std::uint8_t* out = nullptr;
    // The encoder allocates the output itself. The bytes are copied into the string before
    // WebPFree releases them. The fourth argument is the row stride, 8 pixels of 4 bytes.
    std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), 8, 4, 8 * 4, &out);
    std::string s(reinterpret_cast<char*>(out), n);
    WebPFree(out);
    return s;
}

TEST(BrowserImportRules, FormatsAndPixelLimits) {
    // 16384 x 2441 is 39,993,344 pixels and passes, while one more row makes 40,009,728 and is
    // refused. 16385 x 1 is tiny but breaks the limit on a single side. GIF and BMP are recognised
    // as images of an unsupported kind, which gives another text than HTML, which is no image at
    // all.
    struct Case {
        std::string name, bytes, result;  // result: mime or failure text
    } cases[] = {
        {"png", png_bytes(3, 2), "image/png"},
        {"webp", webp_bytes(), "image/webp"},
        {"jpeg bytes cut short", "\xFF\xD8\xFF\xE0", "图片头部无效"},
        {"gif", "GIF89a\x01\x00\x01\x00", "仅支持 PNG、JPEG、WebP 图片"},
        {"bmp", "BM....", "仅支持 PNG、JPEG、WebP 图片"},
        {"html", "<!doctype html><p>hi", "下载内容不是有效图片"},
        {"16385 x 1", png_header_only(16385, 1), "图片不能超过 4000 万像素，且单边不能超过 16384 像素"},
        {"16384 x 2442", png_header_only(16384, 2442), "图片不能超过 4000 万像素，且单边不能超过 16384 像素"},
        {"0 x 5", png_header_only(0, 5), "图片不能超过 4000 万像素，且单边不能超过 16384 像素"},
        {"header lies", png_header_only(40, 40), "图片无法解码或超出内存上限"},
        {"16384 x 2441", png_bytes(16384, 2441), "image/png"},
    };
    for (const auto& c : cases) {
        auto r = browser::check_image_bytes(c.bytes);
        EXPECT_EQ(r ? std::string(browser::mime_of(r->kind)) : r.error(), c.result) << c.name;
    }
}

// The write callback for libcurl. It must return the number of bytes it took, since any other
// count makes curl abort the transfer.
std::size_t keep(char* d, std::size_t s, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
}

// Adds a real web server, a Python double that serves the folder "site" below the temporary home,
// and opens the view on one of its pages. The import then runs over real connections while the
// browser layer stays a fake.
class BrowserImportTest : public BrowserTest {
protected:
    BrowserImportTest() : site({"/usr/bin/python3", std::string(K4_DOUBLES_DIR) + "/browser_site_double.py", dir().string()}) {
        // The double announces its port on its first line, after the first blank. The port is not
        // fixed, so every address in these tests is built from base.
        std::string line = site.line();
        port = line.substr(line.find(' ') + 1);
        base = "http://127.0.0.1:" + port;
        settings->allowed_test_peer = "127.0.0.1:" + port;
        write("a.png", png_bytes(7, 5));
        write("cat.gif", "GIF89a\x01\x00\x01\x00");
        write("page.html", "<!doctype html><title>x</title>");
        // exact.png is as large as the limit allows and over.png is one byte larger. Both are the
        // same small picture, so size alone decides between them.
        std::string exact = png_bytes(2, 2);
        exact.resize(browser::kImageMaxBytes, '\0');  // padding after the end chunk
        write("exact.png", exact);
        exact.push_back('\0');
        write("over.png", exact);
        browser("open", {{"fullscreen", false}, {"url", base + "/page/page.html"}});
    }
    // Called while site is being constructed, before the constructor's body runs, so it has to
    // create the folder itself. It uses only home, which belongs to the base class and already
    // exists by then.
    std::filesystem::path dir() {
        auto d = home.path() / "site";
        std::filesystem::create_directories(d);
        return d;
    }
    void write(const std::string& name, const std::string& bytes) { std::ofstream(dir() / name, std::ios::binary) << bytes; }
    // Talks to the double directly, past the browser, to read its records or steer it. The empty
    // proxy setting keeps a proxy named in the environment from taking the loopback request.
    std::string get(const std::string& path) {
        std::string out;
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, (base + path).c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &keep);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_perform(c);
        curl_easy_cleanup(c);
        return out;
    }
    Json import(const std::string& url) { return browser("importImage", {{"url", url}}); }

    test::PipedChild site;
    std::string port, base;
};

TEST_F(BrowserImportTest, RecordCarriesTheServedBytesAndTheViewsCookie) {
    layer->cookie_jar[kView] = {{"sid", "abc"}, {"theme", "dark"}};
    // The address under /moved/ redirects to /image/. The record keeps both: originalImageUrl is
    // what was asked for and imageUrl is where the bytes came from.
    Json r = import(base + "/moved/a.png");
    ASSERT_FALSE(r.contains("rejected")) << r.dump();
    EXPECT_EQ(r["mime"], "image/png");
    EXPECT_EQ(r["width"], 7);
    EXPECT_EQ(r["height"], 5);
    EXPECT_EQ(r["imageBase64"], browser::base64_standard(png_bytes(7, 5)));
    EXPECT_TRUE(r["id"].get<std::string>().starts_with("browser-"));
    EXPECT_EQ(r["source"]["kind"], "browser");
    EXPECT_EQ(r["source"]["pageUrl"], base + "/page/page.html");
    EXPECT_EQ(r["source"]["originalImageUrl"], base + "/moved/a.png");
    EXPECT_EQ(r["source"]["imageUrl"], base + "/image/a.png");
    // Position 1 is right after the opening brace. In sorted order "height" comes before "id" and
    // every other key of the record, so finding it there shows that it was written first.
    EXPECT_EQ(r.dump().find("\"height\""), 1u) << "keys are not sorted";
    EXPECT_TRUE(std::regex_match(r["source"]["importedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?([+-]\d\d:\d\d|Z))")))
        << r["source"]["importedAt"];
    Json seen = parse_json(get("/seen"));
    // Both hops, the redirect and the picture itself, must carry the view's cookies and send no
    // Accept header. Other requests in the double's record, such as the page and the test's own,
    // are passed over.
    for (const auto& req : seen) {
        if (!req["path"].get<std::string>().starts_with("/moved/") && !req["path"].get<std::string>().starts_with("/image/a")) continue;
        EXPECT_EQ(req["headers"]["cookie"], (Json{"sid=abc; theme=dark"})) << req.dump();
        EXPECT_FALSE(req["headers"].contains("accept")) << req.dump();
    }
}

TEST_F(BrowserImportTest, FailuresNameWhatWentWrong) {
    // Six redirects are too many, and five succeed below. The size limit is met in three ways: a
    // declared length of 16777217 that is one byte over 16 MiB, a chunked body that declares no
    // length, and a plain file. The redirect rows begin at the permitted server, so the target of
    // a redirect has to be checked as strictly as the first address.
    struct Case {
        std::string path, text;
    } cases[] = {
        {"/chain/6/a.png", "图片地址跳转次数过多"},
        {"/status/404", "图片下载失败（HTTP 404）"},
        {"/image/cat.gif", "仅支持 PNG、JPEG、WebP 图片"},
        {"/page/page.html", "下载内容不是有效图片"},
        {"/declared/16777217", "图片超过 16 MB 导入上限"},
        {"/chunked/over.png", "图片超过 16 MB 导入上限"},
        {"/image/over.png", "图片超过 16 MB 导入上限"},
        {"/redirect?to=http://127.0.0.2:" + std::string("1/x.png"), "图片地址指向本机或局域网，不能导入"},
        {"/redirect?to=http://localhost:" + std::string("1/x.png"), "图片地址指向本机或局域网，不能导入"},
        {"/redirect?to=http://10.0.0.1/x.png", "图片地址指向本机或局域网，不能导入"},
        {"/redirect?to=ftp://a.example/x.png", kPlainWeb},
    };
    for (const auto& c : cases) EXPECT_EQ(import(base + c.path), (Json{{"rejected", c.text}})) << c.path;
    // Every private IPv6 form, asked for directly or reached by a redirect.
    for (std::string host : {"[::1]", "[::]", "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.1]", "[::ffff:10.0.0.1]", "[fe80::1]", "[fd00::1]", "[::ffff:7f00:1]"}) {
        EXPECT_EQ(import("http://" + host + ":" + port + "/image/a.png"), (Json{{"rejected", "图片地址指向本机或局域网，不能导入"}})) << host;
        EXPECT_EQ(import(base + "/redirect?to=http://" + host + ":1/x.png"), (Json{{"rejected", "图片地址指向本机或局域网，不能导入"}})) << host;
    }
    EXPECT_FALSE(import(base + "/chain/5/a.png").contains("rejected"));
    EXPECT_FALSE(import(base + "/image/exact.png").contains("rejected"));
    EXPECT_FALSE(import(base + "/chunked/exact.png").contains("rejected"));
}

TEST_F(BrowserImportTest, APageChangeDuringTheDownloadRefusesTheResult) {
    Json r;
    // The import blocks until its reply comes, so it runs on its own thread. The double holds the
    // picture back until /release, and polling /held-yet makes sure the page changes while the
    // download is really under way.
    std::thread t([&] { r = import(base + "/held/a.png"); });
    while (get("/held-yet") != "yes") std::this_thread::yield();
    layer->page_navigates(kView, base + "/page/page.html?next");
    get("/release");
    // r is written by the other thread, so it may be read only after the join. The new page
    // differs from the old one in its query alone, and that is enough for the result to be
    // refused.
    t.join();
    EXPECT_EQ(r, (Json{{"rejected", "网页已切换、锁定或关闭，请从当前网页重新选择图片"}}));
}

TEST_F(BrowserImportTest, ContextMenuImportReachesTheMainPageOrIsDropped) {
    auto hooks = layer->remote(kView)->options.hooks;
    std::string image = base + "/image/a.png";
    // The view reports a context-menu choice by navigating to a reserved host, with the image's
    // address percent-encoded in the fragment. The hook refuses that navigation and opens the menu
    // on the main window instead.
    std::string sentinel = "https://" + std::string(kImportSentinelHost) + "/#";
    // A length of 0 makes curl measure the text itself. The result is curl's own memory and has to
    // go back through curl_free, so it is appended to the sentinel first.
    char* enc = curl_easy_escape(nullptr, image.c_str(), 0);
    sentinel += enc;
    curl_free(enc);
    EXPECT_FALSE(hooks.allow_navigation(sentinel));
    EXPECT_TRUE(has_op("popup_menu main browser-import-image=导入图片到幕布"));
    // The import runs on after the choice returns, so its event is awaited by polling. Its payload
    // is the same kind of record that importImage replies with.
    layer->choose("browser-import-image");
    ASSERT_TRUE(eventually([&] { return !sent("browser:image").empty(); }, 10000));
    Json record = parse_json(sent("browser:image").front().payload);
    EXPECT_EQ(record["source"]["imageUrl"], image);
    EXPECT_EQ(sent("browser:image").front().label, "main");

    // A navigation between the menu and the choice: nothing happens.
    hooks.allow_navigation(sentinel);
    layer->page_navigates(kView, base + "/page/page.html?2");
    layer->choose("browser-import-image");
    layer->choose("browser-import-image");
    loop->drain();
    EXPECT_EQ(sent("browser:image").size(), 1u);
    // A failed import shows in the state's error.
    std::string bad = "https://" + std::string(kImportSentinelHost) + "/#" + base + "%2Fstatus%2F404";
    hooks.allow_navigation(bad);
    layer->choose("browser-import-image");
    ASSERT_TRUE(eventually([&] { return browser("state")["error"] == "图片下载失败（HTTP 404）"; }, 10000));
}

}  // namespace
}  // namespace k4
