// The schedule store and its reminders, driven through the real dispatcher with real files
// in a private HOME; the notification server is the recording fake.
#include <gtest/gtest.h>

#include <thread>

#include "cache/planner.h"
#include "cache_test_support.h"
#include "core/app.h"
#include "core/ids.h"
#include "platform/fake/fake_event_loop.h"
#include "platform/fake/fake_notifier.h"
#include "platform/fake/fake_page_events.h"
#include "shell/dispatcher.h"

namespace k4::test {
namespace {

constexpr const char* kScope = "acct-1.user_~x";

class PlannerTest : public ::testing::Test {
protected:
    // The App owns the event loop and loop is only a borrowed pointer to it. The planner is
    // shared, so the tests can look into the same store that the commands change.
    void SetUp() override {
        auto l = std::make_unique<platform::FakeEventLoop>();
        loop = l.get();
        app = std::make_unique<App>(AppIdentity{}, std::move(l));
        planner = std::make_shared<Planner>();
        app->states().add(planner, "Planner");
        events = std::make_shared<platform::FakePageEvents>();
        app->services().add<platform::PageEvents>(events, "PageEvents");
        register_planner_commands(app->commands());
    }

    // The default label and url are the one caller the planner accepts; tests of refusals override
    // them. The call blocks until the answer is in, so the next line of a test sees its effects.
    Json request(Json input, const std::string& label = "main",
                 std::string url = "lumivander://localhost/ui.html") {
        std::shared_ptr<CaptureSink> sink;
        auto r = make_request("planner_request", Json{{"input", std::move(input)}}, label, url, &sink);
        dispatch_request(*app, std::move(r));
        auto o = sink->wait();
        EXPECT_EQ(o.kind, Outcome::Kind::Json) << o.body;
        return parse_json(o.body);
    }
    Json activate(const std::string& scope = kScope) { return request({{"op", "activate"}, {"scope", scope}}); }
    Json save(Json item, const std::string& scope = kScope) {
        return request({{"op", "save"}, {"scope", scope}, {"item", std::move(item)}});
    }
    // Returns the whole list after the save, not the saved item. The list is sorted by time, with
    // ties in stored order, so the index a caller uses depends on the dueAt values.
    Json saved_item(Json item) {
        Json r = save(std::move(item));
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r["items"];
    }
    fs::path store_file(const std::string& scope = kScope) {
        return planner_folder(*app) / (sha256_hex(scope) + ".json");
    }
    // The items in stored order, which is the order of saving and can differ from the sorted order
    // in an answer.
    Json file_items() { return parse_json(slurp(store_file()))["items"]; }
    std::vector<platform::FakePageEvents::Sent> reminders() {
        std::vector<platform::FakePageEvents::Sent> out;
        for (auto& e : events->snapshot())
            if (e.event == "planner:reminder") out.push_back(e);
        return out;
    }

    // Declared before app, so it is built first and destroyed last: the private HOME outlasts
    // everything that writes into it.
    TempHome home;
    platform::FakeEventLoop* loop = nullptr;
    std::unique_ptr<App> app;
    std::shared_ptr<Planner> planner;
    std::shared_ptr<platform::FakePageEvents> events;
    platform::FakeNotifier notifier;
};

// Repeats whole strings, so n counts characters even where one takes several bytes in UTF-8.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

constexpr const char* kTextError = "请填写 1–160 字的标题，备注不能超过 2000 字";
constexpr const char* kTimeError = "请选择有效的提醒时间";

TEST_F(PlannerTest, ItemValidationAcceptsTheLimitsAndRefusesOneBeyond) {
    ASSERT_EQ(activate()["ok"], true);
    struct Case {
        const char* what;
        Json item;
        const char* error;  // null: accepted
    };
    // Length is counted in UTF-16 units after trimming, so an emoji counts as two: 80 make 160 and
    // fit, 81 make 162 and do not. The ideographic space U+3000 is trimmed like a plain one. The
    // time must be a whole number from 946684800000 (start of 2000, UTC) to 4102444800000 (start
    // of 2100), both ends included.
    const Case cases[] = {
        {"160 CJK", {{"title", repeat("日", 160)}, {"dueAt", 946684800000}}, nullptr},
        {"161 CJK", {{"title", repeat("日", 161)}, {"dueAt", 946684800000}}, kTextError},
        {"80 astral count 160", {{"title", repeat("😀", 80)}, {"dueAt", 946684800000}}, nullptr},
        {"81 astral count 162", {{"title", repeat("😀", 81)}, {"dueAt", 946684800000}}, kTextError},
        {"spaces only", {{"title", " \u3000\t "}, {"dueAt", 946684800000}}, kTextError},
        {"trimmed to fit", {{"title", "\u3000" + repeat("a", 160) + " "}, {"dueAt", 946684800000}}, nullptr},
        {"note 2000", {{"title", "t"}, {"note", repeat("n", 2000)}, {"dueAt", 946684800000}}, nullptr},
        {"note 2001", {{"title", "t"}, {"note", repeat("n", 2001)}, {"dueAt", 946684800000}}, kTextError},
        {"latest", {{"title", "t"}, {"dueAt", 4102444800000}}, nullptr},
        {"before 2000", {{"title", "t"}, {"dueAt", 946684799999}}, kTimeError},
        {"after 2100", {{"title", "t"}, {"dueAt", 4102444800001}}, kTimeError},
        {"fraction", {{"title", "t"}, {"dueAt", 1700000000000.5}}, kTimeError},
        {"text time", {{"title", "t"}, {"dueAt", "1700000000000"}}, kTimeError},
        // The time is checked before the text, so a bad time wins over a bad title.
        {"both bad", {{"title", ""}, {"dueAt", 1.5}}, kTimeError},
    };
    for (const auto& c : cases) {
        Json r = save(c.item);
        if (c.error) {
            // Compares the whole answer, so a refusal must not carry a list of items.
            EXPECT_EQ(r, (Json{{"code", "PLANNER_FAILED"}, {"error", c.error}, {"ok", false}})) << c.what;
        } else {
            EXPECT_EQ(r["ok"], true) << c.what << ": " << r.dump();
        }
    }
    // The five accepted cases are 160 CJK, 80 astral, trimmed to fit, note 2000 and latest. A
    // refused item that still got stored would raise the count.
    EXPECT_EQ(file_items().size(), 5u);
}

TEST_F(PlannerTest, CallerScopeAndOrderChecks) {
    const Json denied{{"code", "PLANNER_CALLER_DENIED"}, {"error", "日程操作只能由主界面发起"}, {"ok", false}};
    EXPECT_EQ(request({{"op", "quit"}}, "viewer"), denied);
    // The label is right here but the page is not; the next call has the right page with a port
    // added. Both count as a foreign caller.
    EXPECT_EQ(request({{"op", "list"}, {"scope", kScope}}, "main", "lumivander://localhost/other.html"), denied);
    EXPECT_EQ(request({{"op", "list"}, {"scope", kScope}}, "main", "lumivander://localhost:8080/ui.html"), denied);
    // Checked after the refused quit above, to show that it was turned away before it had any
    // effect.
    EXPECT_FALSE(loop->quit_requested());

    auto error_of = [&](Json input) { return request(std::move(input))["error"]; };
    // The scope is well formed but nothing has been activated yet, which gets the same answer as a
    // switched account.
    EXPECT_EQ(error_of({{"op", "list"}, {"scope", kScope}}), "账号已切换，请重新打开日程");
    EXPECT_EQ(error_of({{"op", "activate"}, {"scope", "has space"}}), "日程账号范围无效");
    // One character over the limit; the activation with 240 further down is accepted.
    EXPECT_EQ(error_of({{"op", "activate"}, {"scope", std::string(241, 'a')}}), "日程账号范围无效");
    EXPECT_EQ(error_of({{"op", "activate"}, {"scope", 5}}), "日程账号范围无效");
    // An array has no scope field, so it fails like an invalid scope and not with a parse error.
    EXPECT_EQ(error_of(Json::array()), "日程账号范围无效");

    // Activating a scope without a file gives an empty list and writes nothing.
    EXPECT_EQ(activate(std::string(240, 'a')), (Json{{"items", Json::array()}, {"ok", true}, {"scope", std::string(240, 'a')}}));
    EXPECT_FALSE(fs::exists(planner_folder(*app)));
    // The active scope is now the one of 240 letters, so a valid item for kScope is turned away
    // and cannot land in the wrong account's list.
    EXPECT_EQ(error_of({{"op", "save"}, {"scope", kScope}, {"item", {{"title", "t"}, {"dueAt", 946684800000}}}}),
              "账号已切换，请重新打开日程");
    EXPECT_EQ(error_of({{"op", "remove"}, {"scope", std::string(240, 'a')}, {"id", "x"}}), "删除日程需要确认");
    EXPECT_EQ(error_of({{"op", "rename"}, {"scope", std::string(240, 'a')}}), "不支持的日程操作");

    // Quit needs no scope, even an invalid one, and exits with code 0.
    EXPECT_EQ(request({{"op", "quit"}, {"scope", "bad scope"}}), (Json{{"ok", true}}));
    // The quit is looked for after the loop has run its queued work; the answer to the request
    // does not wait for it.
    loop->drain();
    EXPECT_TRUE(loop->quit_requested());
    EXPECT_EQ(loop->exit_code(), 0);
}

TEST_F(PlannerTest, DamagedOrForeignFilesAreRefusedAndLeftAlone) {
    // The version must be the integer 1, so 1.0 is refused as well. Text that parses but has the
    // wrong shape gets the format error, and text cut off in the middle gets the read error.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"version": 2, "items": []})", "日程文件格式不受支持"},
        {R"({"version": 1.0, "items": []})", "日程文件格式不受支持"},
        {R"({"version": 1, "items": {}})", "日程文件格式不受支持"},
        {R"({"version": 1, "items": [)", "日程文件读取失败，请保留文件并检查本机存储"},
    };
    for (auto [content, error] : cases) {
        put_file(store_file(), content);
        EXPECT_EQ(activate()["error"], error) << content;
        // The file must stay byte for byte the same, so a user's damaged schedule can still be
        // rescued by hand.
        EXPECT_EQ(slurp(store_file()), content);
        // A failed activation leaves no scope active. Were it active with an empty list, the next
        // save would overwrite the damaged file.
        EXPECT_EQ(request({{"op", "list"}, {"scope", kScope}})["error"], "账号已切换，请重新打开日程");
    }
    // Items are taken as they stand, and the list is sorted by time with ties in stored order.
    put_file(store_file(), R"({"items":[{"id":"c","dueAt":"x"},{"id":"b","dueAt":5},{"id":"a","dueAt":3},{"id":"d","dueAt":5}],"version":1})");
    Json r = activate();
    ASSERT_EQ(r["ok"], true) << r.dump();
    std::vector<std::string> order;
    for (auto& it : r["items"]) order.push_back(it["id"]);
    // By dueAt the order is 3, 5, 5 and then the one whose time is text: an item without a usable
    // time goes last, and b stays ahead of d because it was stored first.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "d", "c"}));
    EXPECT_EQ(file_items()[0]["id"], "c");  // the stored order is unchanged
}

TEST_F(PlannerTest, SavesReArmOnlyWhenTheReminderMoves) {
    ASSERT_EQ(activate()["ok"], true);
    // The caller's revision 9, firedAt 5 and delivery are ignored for a new item, which starts at
    // revision 1 and unfired. The spaces around the title are trimmed.
    Json a = saved_item({{"title", " 开会 "}, {"dueAt", 2000000000000}, {"revision", 9}, {"firedAt", 5}, {"delivery", "failed"}})[0];
    EXPECT_EQ(a["title"], "开会");
    EXPECT_EQ(a["revision"], 1);
    EXPECT_TRUE(a["firedAt"].is_null());
    EXPECT_TRUE(a["delivery"].is_null());
    EXPECT_EQ(a.size(), 10u);
    // Has the same dueAt as a, so it sorts behind it and is found at index 1.
    Json b = saved_item({{"title", "b"}, {"dueAt", 2000000000000}})[1];
    EXPECT_NE(a["id"], b["id"]);

    // Pretend it fired, as the reminder thread would have written it.
    planner->store.lock()->items[0]["firedAt"] = 123;
    // The lock is a temporary that ends with the statement. A guard kept in a variable would still
    // be held when edit() sends its request to the same store.
    planner->store.lock()->items[0]["delivery"] = "requested";
    // Saves item a with the given changes over a fixed title and time, then finds it again by id
    // because the answer is the whole list.
    auto edit = [&](Json changes) {
        Json item{{"id", a["id"]}, {"title", "开会"}, {"dueAt", 2000000000000}};
        item.update(changes);
        Json items = saved_item(item);
        for (auto& it : items)
            if (it["id"] == a["id"]) return it;
        return Json();
    };
    // A change to the note alone leaves the arming untouched, so a reminder already shown does not
    // fire again.
    Json same = edit({{"note", "改备注"}});
    EXPECT_EQ(same["revision"], 1);
    EXPECT_EQ(same["firedAt"], 123);
    EXPECT_EQ(same["delivery"], "requested");
    EXPECT_EQ(same["createdAt"], a["createdAt"]);
    Json done = edit({{"completed", true}});
    EXPECT_EQ(done["revision"], 1);
    EXPECT_EQ(done["firedAt"], 123);
    // Opening a completed item again arms it anew: the revision goes from 1 to 2 and the firing
    // marks are cleared. Completing it did neither.
    Json reopened = edit({{"completed", false}});
    EXPECT_EQ(reopened["revision"], 2);
    EXPECT_TRUE(reopened["firedAt"].is_null());
    // A move by a single millisecond is enough to re-arm.
    Json moved = edit({{"dueAt", 2000000000001}});
    EXPECT_EQ(moved["revision"], 3);

    // An id that is not in the list is an error; the save does not fall back to creating an item.
    EXPECT_EQ(save({{"id", "schedule-0-0"}, {"title", "t"}, {"dueAt", 2000000000000}})["error"], "日程已不存在，请刷新列表");
    // Removing needs the boolean true; an unknown id rewrites the file and changes nothing.
    EXPECT_EQ(request({{"op", "remove"}, {"scope", kScope}, {"id", a["id"]}, {"confirm", "true"}})["error"], "删除日程需要确认");
    // The file is deleted first so that its return proves the write even though no item was
    // removed.
    fs::remove(store_file());
    EXPECT_EQ(request({{"op", "remove"}, {"scope", kScope}, {"id", "nope"}, {"confirm", true}})["items"].size(), 2u);
    EXPECT_EQ(file_items().size(), 2u);
    EXPECT_EQ(request({{"op", "remove"}, {"scope", kScope}, {"id", a["id"]}, {"confirm", true}})["items"].size(), 1u);
    // An undone delete comes back as a new item.
    Json back = saved_item({{"title", "开会"}, {"dueAt", 2000000000000}});
    // Index 1 again, since b has the same dueAt and was stored earlier.
    EXPECT_EQ(back[1]["revision"], 1);
    EXPECT_NE(back[1]["id"], a["id"]);
    EXPECT_FALSE(fs::exists(store_file().string() + ".tmp"));
}

TEST_F(PlannerTest, AThousandItemsRefuseANewOneButNotAnEdit) {
    Json items = Json::array();
    // The items are completed, which shows that finished ones count towards the limit of 1000 too.
    for (int i = 0; i < 1000; ++i) items.push_back({{"id", "i" + std::to_string(i)}, {"dueAt", 2000000000000}, {"completed", true}});
    put_file(store_file(), dump_json(Json{{"items", items}, {"version", 1}}));
    ASSERT_EQ(activate()["ok"], true);
    EXPECT_EQ(save({{"title", "t"}, {"dueAt", 2000000000000}})["error"], "本机日程已达 1000 条，请清理已完成项目");
    // An edit replaces an item in place, so the list stays at 1000 and is let through.
    EXPECT_EQ(save({{"id", "i7"}, {"title", "t"}, {"dueAt", 2000000000000}})["ok"], true);
}

TEST_F(PlannerTest, AFailedWriteRollsTheListBack) {
    ASSERT_EQ(activate()["ok"], true);
    saved_item({{"title", "kept"}, {"dueAt", 2000000000000}});
    // Kept because the rename case has to delete the real file to put a folder there.
    const std::string before = slurp(store_file());
    struct Case {
        const char* what;
        fs::path blocker;  // a non-empty folder where the write needs a file
        const char* prefix;
    };
    // A folder at the temporary path makes the first step of the write fail; a folder at the final
    // path lets the temporary file be written and makes the rename over it fail. The empty prefix
    // matches whatever text the first case gives.
    const Case cases[] = {
        {"temp file", fs::path(store_file().string() + ".tmp"), ""},
        {"rename", store_file(), "日程保存失败："},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove_all(c.blocker, ec);
        fs::create_directories(c.blocker / "x");
        Json r = save({{"title", "lost"}, {"dueAt", 2000000000000}});
        EXPECT_EQ(r["ok"], false) << c.what;
        EXPECT_EQ(r["code"], "PLANNER_FAILED");
        // rfind with position 0 looks only at the start of the string, so 0 means that the error
        // begins with the prefix.
        EXPECT_EQ(r["error"].get<std::string>().rfind(c.prefix, 0), 0u) << c.what << ": " << r.dump();
        // The list answers from memory: one item means that "lost" was taken out again after the
        // write failed.
        EXPECT_EQ(request({{"op", "list"}, {"scope", kScope}})["items"].size(), 1u) << c.what;
        fs::remove_all(c.blocker);
        // Puts back what this round deleted, or the last comparison would find no file.
        if (c.blocker == store_file()) put_file(store_file(), before);
    }
    EXPECT_EQ(slurp(store_file()), before);
}

// ---- reminders

TEST_F(PlannerTest, ADueItemFiresOnceWithItsTitle) {
    ASSERT_EQ(activate()["ok"], true);
    const std::int64_t due = 2000000000000;
    saved_item({{"title", "交稿"}, {"dueAt", due}});
    // Due earlier than the others but completed, so it must stay silent although its time has
    // passed.
    saved_item({{"title", "done"}, {"dueAt", due - 5}, {"completed", true}});
    saved_item({{"title", "later"}, {"dueAt", due + 1000}});

    // One millisecond early nothing fires; at the exact time it does. The third cycle is past due
    // for the same item, but firedAt is set by then, and "later" still has 500 ms to go.
    planner_reminder_cycle(*app, *planner, notifier, due - 1);
    EXPECT_TRUE(notifier.snapshot().empty());
    planner_reminder_cycle(*app, *planner, notifier, due);
    planner_reminder_cycle(*app, *planner, notifier, due + 500);

    auto shown = notifier.snapshot();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "晴岚画匣 · 日程到点");
    EXPECT_EQ(shown[0].body, "交稿");
    auto sent = reminders();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].label, "main");
    Json payload = parse_json(sent[0].payload);
    EXPECT_EQ(payload["scope"], kScope);
    EXPECT_EQ(payload["item"]["delivery"], "requested");
    // Stored order, not time order: index 0 is the due item and index 1 the completed one. firedAt
    // still holds the time of the second cycle, so the third did not touch it.
    Json stored = file_items()[0];
    EXPECT_EQ(stored["firedAt"], due);
    EXPECT_EQ(stored["delivery"], "requested");
    EXPECT_TRUE(file_items()[1]["firedAt"].is_null());
}

TEST_F(PlannerTest, ARefusedNotificationIsMarkedFailed) {
    ASSERT_EQ(activate()["ok"], true);
    saved_item({{"title", "x"}, {"dueAt", 2000000000000}});
    notifier.refuse = true;
    planner_reminder_cycle(*app, *planner, notifier, 2000000000000);
    EXPECT_EQ(file_items()[0]["delivery"], "failed");
    // The page is told even though the notification was refused, and the payload already carries
    // the outcome.
    EXPECT_EQ(parse_json(reminders().at(0).payload)["item"]["delivery"], "failed");
}

TEST_F(PlannerTest, NoActiveScopeWritesAndSendsNothing) {
    planner_reminder_cycle(*app, *planner, notifier, 2000000000000);
    EXPECT_TRUE(events->snapshot().empty());
    EXPECT_FALSE(fs::exists(planner_folder(*app)));
}

TEST_F(PlannerTest, AFailedDeliveryWriteStillNotifiesEveryItemAndCatchesUp) {
    ASSERT_EQ(activate()["ok"], true);
    saved_item({{"title", "one"}, {"dueAt", 2000000000000}});
    saved_item({{"title", "two"}, {"dueAt", 2000000000000}});
    int writes = 0;
    // The counter lives outside the writer and runs on through both cycles, so exactly one write
    // fails. Write 1 marks both items as fired with delivery pending; write 2, which comes after
    // the notifications, is the one refused.
    PlannerWriter second_fails = [&](const App& a, const PlannerStore& s) -> std::optional<std::string> {
        if (++writes == 2) return std::string("disk full");
        return planner_store(a, s);
    };
    planner_reminder_cycle(*app, *planner, notifier, 2000000000000, second_fails);
    ASSERT_EQ(notifier.snapshot().size(), 2u);
    EXPECT_EQ(notifier.snapshot()[1].body, "two");
    auto sent = reminders();
    // Two reminders and then one error event; the failed write does not cost the page either
    // reminder.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(parse_json(sent[2].payload), (Json{{"code", "PLANNER_FAILED"}, {"error", "disk full"}}));
    // The file still holds what write 1 stored, although the notification itself was shown.
    EXPECT_EQ(file_items()[1]["delivery"], "pending");

    // The outcome is still known in memory, so this cycle only has to write it down.
    planner_reminder_cycle(*app, *planner, notifier, 2000000001000, second_fails);
    EXPECT_EQ(file_items()[0]["delivery"], "requested");
    EXPECT_EQ(file_items()[1]["delivery"], "requested");
    EXPECT_EQ(notifier.snapshot().size(), 2u);  // caught up without notifying again
}

TEST_F(PlannerTest, AFailedMarkingWriteLeavesTheItemsToTryAgain) {
    ASSERT_EQ(activate()["ok"], true);
    saved_item({{"title", "one"}, {"dueAt", 2000000000000}});
    // Refuses every write, including the one that marks the items before the first notification
    // goes out.
    PlannerWriter refuse = [](const App&, const PlannerStore&) -> std::optional<std::string> { return "日程保存失败：busy"; };
    planner_reminder_cycle(*app, *planner, notifier, 2000000000000, refuse);
    EXPECT_TRUE(notifier.snapshot().empty());
    // The mark is taken back in memory as well. Left in place it would make the next cycle skip an
    // item that nobody was told about.
    EXPECT_TRUE(planner->store.lock()->items[0]["firedAt"].is_null());
    planner_reminder_cycle(*app, *planner, notifier, 2000000001000);
    EXPECT_EQ(notifier.snapshot().size(), 1u);
}

TEST_F(PlannerTest, ASlowNotificationServerDoesNotHoldUpRequests) {
    ASSERT_EQ(activate()["ok"], true);
    Json first = saved_item({{"title", "one"}, {"dueAt", 2000000000000}})[0];
    notifier.hold = true;
    std::thread cycle([&] { planner_reminder_cycle(*app, *planner, notifier, 2000000000000); });
    // Makes sure that the cycle is inside the notification call before the save starts; otherwise
    // the save might simply run first and the test would prove nothing.
    notifier.wait_entered(1);
    // Answered while the notification is still held; the move re-arms the item.
    Json r = save({{"id", first["id"]}, {"title", "one"}, {"dueAt", 2000000005000}});
    EXPECT_EQ(r["ok"], true);
    // Must come before the join, since the cycle cannot end while the notification is held. It
    // comes after the save, so a cycle that kept the store locked while notifying would leave this
    // test hanging.
    notifier.release();
    cycle.join();
    // The late delivery state belongs to the old arming and is not recorded on the new one.
    Json stored = file_items()[0];
    // The move took the item from revision 1 to 2, and the delivery that came in late was for
    // revision 1. Recorded on the new arming, it would make an unfired reminder look delivered.
    EXPECT_EQ(stored["revision"], 2);
    EXPECT_TRUE(stored["firedAt"].is_null());
    EXPECT_TRUE(stored["delivery"].is_null());
}

}  // namespace
}  // namespace k4::test
