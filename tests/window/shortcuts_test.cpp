// The four global shortcuts on the recording key facility: the setters' replies, the handler
// rules, and generation and provider let go and taken back with the front.
#include "platform/os.h"
#include "shell/global_shortcuts.h"
#include "window_fixture.h"

namespace k4 {
namespace {

// The key lines among what was printed (the topmost policy logs the windows it meets too).
std::vector<std::string> shortcut_lines(const std::string& out) {
    // Lines are kept in the order they were printed, so comparing the result with a list also
    // checks the order of the steps. The prefix has to stand at the very start of a line.
    std::vector<std::string> keep;
    for (auto& l : test::lines_of(out))
        if (l.starts_with("[Shortcut]")) keep.push_back(l);
    return keep;
}

constexpr platform::NativeWindow kMain = 0x400001, kPs = 0x500001, kOther = 0x600001;

// Scripts a desktop with Photoshop in front, so a setter registers its key at once. The tests move
// the front, press keys on the recording facility and then read the events sent to the windows.
class ShortcutsTest : public test::WindowFixture {
protected:
    ShortcutsTest() {
        // Main carries this process's own id, which is what makes it count as ours. The other two
        // windows are told apart by the image path given for their process ids below.
        desktop->set_window(kMain, {"Lumivander-k4", "晴岚画匣", platform::process_id()});
        desktop->set_window(kPs, {"Photoshop", "Adobe Photoshop 2025", 4242});
        desktop->set_window(kOther, {"firefox", "Web", 777});
        desktop->set_image(4242, "C:\\Program Files\\Adobe\\Adobe Photoshop 2025\\Photoshop.exe");
        desktop->set_image(777, "/usr/lib/firefox/firefox");
        desktop->set_foreground(kPs);
        t = topmost_of(*app);
        // The hook still does the real refresh and only counts it on the way. front() calls the
        // refresh directly, so those calls do not show in the count.
        t->refresh_shortcuts_on_focus = [this](App& a) {
            ++refreshes;
            refresh_shortcuts_on_focus(a);
        };
    }
    // The front changes as the watcher would report it (another program or Photoshop).
    void front(platform::NativeWindow w) {
        // The refresh is handed no window, so the desktop and the flag must both name the new
        // front before it runs.
        desktop->set_foreground(w);
        t->ps_or_ours_in_front.store(w != kOther);
        refresh_shortcuts_on_focus(*app);
    }
    std::size_t to_main(const std::string& event) {
        std::size_t n = 0;
        // Adds 1 for each matching event: it must be addressed to main and carry an empty object.
        // What went to the tutorial is left out.
        for (auto& s : sent(event)) n += s.label == "main" && s.payload == "{}";
        return n;
    }
    std::shared_ptr<Topmost> t;
    // Atomic because the policy may call the hook on another thread while the test polls the
    // count.
    std::atomic<int> refreshes{0};
};

TEST_F(ShortcutsTest, SetterReplies) {
    keys->hold_elsewhere("Control+Alt+KeyT");
    // The rows run in order and build on each other. The seventh gives Control+Enter to generation
    // under the name CommandOrControl+Enter, so the eighth finds the same combination taken,
    // though by this very program. The sixth meets the key held elsewhere.
    struct Row {
        const char* command;
        const char* accelerator;
        Json reply;
    } rows[] = {
        {"set_generation_shortcut", "  \t", {{"ok", true}, {"shortcut", ""}, {"cleared", true}}},
        {"set_reference_shortcut", "", {{"ok", true}, {"shortcut", ""}, {"cleared", true}}},
        {"set_collapse_shortcut", "Control+Hyper", {{"ok", false}, {"shortcut", "Control+Hyper"}, {"error", "快捷键格式无效: 不认识的按键“Hyper”"}}},
        {"set_provider_shortcut", "Shift+KeyA+KeyB", {{"ok", false}, {"shortcut", "Shift+KeyA+KeyB"}, {"error", "快捷键格式无效: 只能有一个按键"}}},
        {"set_provider_shortcut", "Control+Alt", {{"ok", false}, {"shortcut", "Control+Alt"}, {"error", "快捷键格式无效: 缺少按键"}}},
        {"set_reference_shortcut", "Control+Alt+KeyT", {{"ok", false}, {"shortcut", "Control+Alt+KeyT"}, {"error", "组合键可能已被其他软件占用"}}},
        {"set_generation_shortcut", "CommandOrControl+Enter", {{"ok", true}, {"shortcut", "CommandOrControl+Enter"}, {"error", ""}}},
        {"set_collapse_shortcut", "Control+Enter", {{"ok", false}, {"shortcut", "Control+Enter"}, {"error", "组合键可能已被其他软件占用"}}},
    };
    testing::internal::CaptureStdout();
    // The whole reply is compared, so a missing or additional field fails too: a cleared shortcut
    // has no "error", and a set one has no "cleared".
    for (auto& r : rows) EXPECT_EQ(call(r.command, {{"accelerator", r.accelerator}}), r.reply) << r.command << " " << r.accelerator;
    std::string out = testing::internal::GetCapturedStdout();
    // Eight calls give three lines. Clearing, and text that does not parse, end before any
    // registration is tried and so print nothing.
    EXPECT_EQ(shortcut_lines(out), (std::vector<std::string>{
                                 "[Shortcut] 注册(参考图) Control+Alt+KeyT 失败: BadAccess: 按键已被占用",
                                 "[Shortcut] 注册 CommandOrControl+Enter: 成功",
                                 "[Shortcut] 注册(一键收起) Control+Enter 失败: BadAccess: 按键已被占用",
                             }));
    EXPECT_TRUE(call("set_reference_shortcut", Json::object()).contains("rejected")) << "the accelerator is required";
}

TEST_F(ShortcutsTest, SettingAgainReplacesAndBlankClears) {
    ASSERT_EQ(call("set_reference_shortcut", {{"accelerator", "Alt+KeyR"}})["ok"], true);
    // The facility refuses a combination that is held, even by this program, so the old
    // registration has to go before the new one is made. Otherwise saving an unchanged setting
    // would fail.
    ASSERT_EQ(call("set_reference_shortcut", {{"accelerator", "Alt+KeyR"}})["ok"], true) << "the same key again is re-registered";
    ASSERT_EQ(call("set_reference_shortcut", {{"accelerator", "Alt+KeyQ"}})["ok"], true);
    // A key left behind here would stay taken from every other program although no setting names
    // it any more.
    EXPECT_FALSE(keys->holds("Alt+KeyR"));
    EXPECT_TRUE(keys->holds("Alt+KeyQ"));
    call("set_reference_shortcut", {{"accelerator", " "}});
    EXPECT_FALSE(keys->holds("Alt+KeyQ"));
}

TEST_F(ShortcutsTest, PressesGoToMainOrOnlyToTheFocusedTutorial) {
    for (auto [cmd, accel] : {std::pair{"set_generation_shortcut", "Alt+KeyG"}, {"set_reference_shortcut", "Alt+KeyR"},
                              {"set_collapse_shortcut", "Alt+KeyC"}, {"set_provider_shortcut", "Alt+KeyP"}})
        ASSERT_EQ(call(cmd, {{"accelerator", accel}})["ok"], true);
    for (auto* a : {"Alt+KeyG", "Alt+KeyR", "Alt+KeyC", "Alt+KeyP"}) keys->press(a);
    for (auto* e : {"shortcut:generation", "shortcut:reference", "shortcut:collapse", "shortcut:provider"})
        EXPECT_EQ(to_main(e), 1u) << e << ": a press and its release are one event";

    auto aux = app->service<AuxWindows>();
    ASSERT_TRUE(aux);
    aux->tutorial_focused.store(true);
    // The shell's record only grows, so its length now marks where the events of the second round
    // begin.
    auto before = shell->sent_snapshot().size();
    for (auto* a : {"Alt+KeyG", "Alt+KeyR", "Alt+KeyC", "Alt+KeyP"}) keys->press(a);
    auto all = shell->sent_snapshot();
    std::vector<std::string> got;
    for (auto i = before; i < all.size(); ++i) got.push_back(all[i].label + " " + all[i].event + " " + all[i].payload);
    // The list covers everything sent since the mark, so it also proves that main got nothing
    // while the tutorial had the focus.
    EXPECT_EQ(got, (std::vector<std::string>{"tutorial tutorial:shortcut {\"which\":\"generation\"}",
                                             "tutorial tutorial:shortcut {\"which\":\"reference\"}",
                                             "tutorial tutorial:shortcut {\"which\":\"collapse\"}",
                                             "tutorial tutorial:shortcut {\"which\":\"provider\"}"}));
}

TEST_F(ShortcutsTest, GenerationAndProviderAreLetGoWhileAnotherProgramIsInFront) {
    call("set_generation_shortcut", {{"accelerator", "Alt+KeyG"}});
    call("set_provider_shortcut", {{"accelerator", "Alt+KeyP"}});
    call("set_reference_shortcut", {{"accelerator", "Alt+KeyR"}});
    // Capturing starts after the setters, which print success lines of their own.
    testing::internal::CaptureStdout();
    front(kOther);
    EXPECT_FALSE(keys->holds("Alt+KeyG"));
    EXPECT_FALSE(keys->holds("Alt+KeyP"));
    EXPECT_TRUE(keys->holds("Alt+KeyR")) << "reference works from anywhere";
    // Changed while let go: kept for the way back.
    EXPECT_EQ(call("set_generation_shortcut", {{"accelerator", "Alt+KeyH"}}),
              (Json{{"ok", true}, {"shortcut", "Alt+KeyH"}, {"error", ""}, {"deferred", true}}));
    // The reply says ok with "deferred", which means remembered, not registered: the key still
    // belongs to the program in front.
    EXPECT_FALSE(keys->holds("Alt+KeyH"));
    front(kPs);
    // The way back registers the wanted key as it is now, Alt+KeyH, not the Alt+KeyG that was let
    // go.
    EXPECT_TRUE(keys->holds("Alt+KeyH"));
    EXPECT_TRUE(keys->holds("Alt+KeyP"));
    keys->press("Alt+KeyH");
    EXPECT_EQ(to_main("shortcut:generation"), 1u);
    std::string out = testing::internal::GetCapturedStdout();
    // One line covers the release of both kinds, while each registration on the way back has its
    // own, generation before provider.
    EXPECT_EQ(shortcut_lines(out), (std::vector<std::string>{
                                 "[Shortcut] 切到别的软件 ⇒ 生成 / 换渠道快捷键先放开（别的软件里能照常打字）",
                                 "[Shortcut] 注册 Alt+KeyH: 成功",
                                 "[Shortcut] 注册(换渠道) Alt+KeyP: 成功",
                             }));
}

TEST_F(ShortcutsTest, AFailedReclaimLeavesTheKindUnregisteredAndSaysSo) {
    call("set_provider_shortcut", {{"accelerator", "Alt+KeyP"}});
    testing::internal::CaptureStdout();
    front(kOther);
    // This has to come after the switch away: until then the key is held by this program, and the
    // point is that someone else takes it in the gap.
    keys->hold_elsewhere("Alt+KeyP");
    front(kPs);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Shortcut] 切回来重新注册 provider 没成功：\"组合键可能已被其他软件占用\""), std::string::npos) << out;
    // Provider was the only shortcut set, so an empty table means the failed one is not listed as
    // registered.
    EXPECT_TRUE(app->state<OverlayState>()->data.lock()->shortcut_accelerators.empty());
}

TEST_F(ShortcutsTest, TheReleaseLineNeedsAWantedKey) {
    // Reference stays registered whatever is in front, so with it alone there is nothing to let go
    // and the release line would be untrue.
    call("set_reference_shortcut", {{"accelerator", "Alt+KeyR"}});
    testing::internal::CaptureStdout();
    front(kOther);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ShortcutsTest, AKeyPressedWhileAnotherProgramIsInFrontIsSwallowed) {
    call("set_generation_shortcut", {{"accelerator", "Alt+KeyG"}});
    desktop->set_foreground(kOther);  // the switch has happened, the release not yet
    // Only the desktop's front was changed, neither the flag nor the registration. The handler
    // therefore still runs, and it is its own look at the front that drops the press.
    keys->press("Alt+KeyG");
    EXPECT_EQ(to_main("shortcut:generation"), 0u);
}

TEST_F(ShortcutsTest, InFollowModeTheFirstCollapseBringsThePanelForward) {
    call("set_collapse_shortcut", {{"accelerator", "Alt+KeyC"}});
    desktop->set_foreground(kOther);
    // With the flag down, main counts as standing behind another program. Collapsing a panel the
    // user cannot see would look like a dead key, so the first press shows it instead.
    t->ps_or_ours_in_front.store(false);
    keys->press("Alt+KeyC");
    EXPECT_EQ(to_main("shortcut:collapse"), 0u);
    EXPECT_EQ(count_ops("focus main"), 1u);
    // The press itself raises the flag again, without waiting for a report from the watcher. The
    // second press below relies on that to collapse.
    EXPECT_TRUE(t->ps_or_ours_in_front.load());
    // The front change refreshes the shortcuts from a thread of its own.
    ASSERT_TRUE(eventually([&] {
        // Work posted to the loop runs only when it is drained, so draining belongs inside the
        // polling.
        loop->drain();
        return refreshes.load() == 1;
    }));
    keys->press("Alt+KeyC");
    EXPECT_EQ(to_main("shortcut:collapse"), 1u);
}

TEST_F(ShortcutsTest, AMinimisedPanelIsRestoredNotCollapsed) {
    call("set_collapse_shortcut", {{"accelerator", "Alt+KeyC"}});
    // With follow mode off, the rule about the program in front cannot be what answers the press,
    // and the minimised state decides alone.
    t->follow_ps_enabled.store(false);
    shell->find("main")->minimized = true;
    keys->press("Alt+KeyC");
    EXPECT_EQ(to_main("shortcut:collapse"), 0u);
    EXPECT_FALSE(shell->find("main")->minimized);
    EXPECT_EQ(count_ops("unminimize main"), 1u);
}

TEST(AcceleratorParser, SpellingsOfOneCombinationAreOne) {
    auto a = platform::parse_accelerator("CommandOrControl+Shift+KeyG");
    auto b = platform::parse_accelerator("shift + ctrl + g");
    ASSERT_TRUE(a && b);
    // The id is what registrations are compared by. Case, blanks, the order of the modifiers and
    // short names such as "g" for KeyG must not change it.
    EXPECT_EQ(a->id, b->id);
    EXPECT_EQ(a->key, "KeyG");
    EXPECT_NE(platform::parse_accelerator("Control+Alt+Shift+F12")->id, platform::parse_accelerator("Control+Alt+F12")->id);
    // Refused are empty parts, as between the two plus signs, a modifier after the key, a missing
    // key, and a function key out of range.
    for (const char* bad : {"", "+", "Control++KeyA", "KeyA+Control", "F25", "Control+"})
        EXPECT_FALSE(platform::parse_accelerator(bad)) << bad;
}

}  // namespace
}  // namespace k4
