// The capture glass on the recording shell and the synthetic screen: where the grab reads and
// what it answers, the three modes, the probe and the cost figures.
#include "capture_fixture.h"

namespace k4 {
namespace {

using test::CaptureFixture;

// Reads the header's 32-bit word i, low byte first: bytes 40, 0, 0, 0 give 40. The string must
// hold at least i * 4 + 4 bytes.
std::uint32_t word(const std::string& bytes, int i) {
    std::uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = v << 8 | std::uint8_t(bytes[std::size_t(i * 4 + b)]);
    return v;
}

class Glass : public CaptureFixture {
protected:
    Glass() {
        // A client area of 2880 × 1800 at (40, 30), shown as a 1440 × 900 viewport.
        shell->find("main")->pos = platform::Point{40, 30};
        shell->find("main")->size = platform::Extent{2880, 1800};
        set_monitors({{std::string("M"), 0, 0, 3840, 2160, 2.0, 0, 0, 3840, 2120}});
    }
    // The sampler runs apart from the test's thread, so it is switched off and given up to 2.5 s
    // to end before the base class lets go of the app and the screen.
    ~Glass() override {
        call("capture_glass_rec", {{"on", false}, {"x", 0}, {"y", 0}, {"view", {0, 0}}, {"reset", false}});
        auto g = app->service<GlassState>();
        for (int i = 0; i < 500 && g->rec.samplers.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Json args(std::string mode, Json region, double scale = 6, int hide = 0, int flushes = 0) {
        return Json{{"mode", mode}, {"region", region}, {"view", {1440, 900}}, {"scale", scale}, {"hideMs", hide}, {"flushes", flushes}};
    }
    // Any other outcome fails the test but still yields 32 zero bytes, so reading the header words
    // afterwards stays in range.
    std::string bytes(const Json& a, const std::string& label = "main") {
        Outcome o = call_raw("capture_glass_grab", a, label);
        EXPECT_EQ(o.kind, Outcome::Kind::Bytes) << o.body;
        return o.kind == Outcome::Kind::Bytes ? o.body : std::string(32, '\0');
    }
    // An unexpected success becomes "(answered)", which shows up in the comparison as a plain
    // mismatch.
    std::string refusal(const Json& a, const std::string& label = "main") {
        Outcome o = call_raw("capture_glass_grab", a, label);
        return o.kind == Outcome::Kind::Reject ? parse_json(o.body).get<std::string>() : "(answered)";
    }
};

TEST_F(Glass, TheRegionOnTheScreenAndTheReducedPicture) {
    std::string b = bytes(args("screen", {100, 50, 300, 200}));
    // The client is twice as wide as the view, so 100 × 2 + 40 = 240 and 50 × 2 + 30 = 130, with
    // the size doubled to 600 × 400.
    EXPECT_EQ(screen->reads_snapshot(), (std::vector<platform::ScreenRect>{{240, 130, 600, 400}}));
    // A header of 32 bytes, then four bytes a pixel. At scale 6, 600 becomes 100 and 400 becomes
    // 66.7, rounded to 67.
    ASSERT_EQ(b.size(), 32u + 100 * 67 * 4);
    EXPECT_EQ(word(b, 0), 100u);
    EXPECT_EQ(word(b, 1), 67u);
    // Word 3 is the time waited with main left out, in microseconds; screen mode has no such wait.
    EXPECT_EQ(word(b, 3), 0u);
    EXPECT_EQ(word(b, 4), 1u);
    EXPECT_EQ(word(b, 5), 40u);
    EXPECT_EQ(word(b, 6), 30u);
    EXPECT_EQ(word(b, 7), 2880u);
    EXPECT_EQ(std::uint8_t(b[32 + 3]), 255);

    struct Row {
        const char* name;
        Json region;
        double scale;
        std::uint32_t w, h;
    };
    // Sizes double before the scale divides them: 50 becomes 100 at scale 1, and 320 becomes 640,
    // then 20 at scale 32. The last row keeps 100 rows and gets one column instead of none.
    const Row rows[] = {
        {"scale below 1 counts as 1", {0, 0, 50, 50}, 0.5, 100, 100},
        {"scale above 32 counts as 32", {0, 0, 320, 320}, 100, 20, 20},
        {"a region of width 0 still grabs one column", {0, 0, 0, 50}, 1, 1, 100},
    };
    for (const auto& row : rows) {
        std::string r = bytes(args("screen", row.region, row.scale));
        EXPECT_EQ(word(r, 0), row.w) << row.name;
        EXPECT_EQ(word(r, 1), row.h) << row.name;
    }
}

TEST(GlassReduce, AveragesTheAreaEachPixelCovers) {
    // The explicit length is needed because the pixels contain zero bytes, at which a plain C
    // string would end.
    platform::ScreenImage src{3, 1, std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x5a\x5a\x5a\x00", 12)};
    // Two outputs from three inputs: each takes one whole pixel and half of the middle one.
    std::string out = glass_reduce(src, 2, 1);
    EXPECT_EQ(std::uint8_t(out[0]), 0);
    // Each output covers 1.5 inputs: half of the middle pixel (0) and the whole last one (0x5a =
    // 90) give 90 / 1.5 = 60.
    EXPECT_EQ(std::uint8_t(out[4]), 60);
    // Blue, green, red in; red, green, blue out.
    platform::ScreenImage one{1, 1, std::string("\x01\x02\x03\x00", 4)};
    EXPECT_EQ(glass_reduce(one, 1, 1), std::string("\x03\x02\x01\xff", 4));
}

TEST_F(Glass, SnapLeavesMainOutOnlyForTheGrab) {
    auto id = *shell->native_id("main");
    std::string b = bytes(args("snap", {0, 0, 100, 100}, 6, 1000, 9));
    // Nine flushes were asked for; the count stops at five.
    EXPECT_EQ(screen->flushes, 5);
    EXPECT_GE(word(b, 3), 200000u);  // the wait is capped at 200 ms, and it is waited
    EXPECT_EQ(screen->exclusions, (std::vector<std::pair<std::uint64_t, bool>>{{id, true}, {id, false}}));
    // After a set_hidden true, a snap still ends with main included.
    EXPECT_EQ(call("capture_glass_set_hidden", {{"on", true}}), (Json{{"ok", true}, {"hidden", true}}));
    bytes(args("snap", {0, 0, 100, 100}));
    EXPECT_TRUE(screen->excluded.empty());
}

TEST_F(Glass, PhotoshopModeDrawsOnlyItsWindow) {
    // Starts at 32 to skip the header, then expects the opaque fill colour in every pixel.
    auto background_only = [](const std::string& b) {
        for (std::size_t i = 32; i < b.size(); i += 4)
            if (std::uint8_t(b[i]) != 28 || std::uint8_t(b[i + 1]) != 28 || std::uint8_t(b[i + 2]) != 32 || std::uint8_t(b[i + 3]) != 255)
                return false;
        return true;
    };
    // This grab finds no window, and that failed search is the one the 2 s pause below counts
    // from.
    std::string none = bytes(args("ps", {0, 0, 300, 300}));
    EXPECT_EQ(word(none, 4), 0u);
    EXPECT_TRUE(background_only(none));

    desktop->set_window(0x7001, {"Photoshop", "Adobe Photoshop", 4242});
    // The number 4242 ties the window to this path; the upper-case file name shows that the match
    // ignores case.
    desktop->set_image(4242, "C:/Program Files/Adobe/PHOTOSHOP.EXE");
    desktop->top = {{0x7001, false, true, 0, 0, 1200, 900}};
    platform::ScreenCapture::WindowPicture pic;
    // The picture starts at main's client origin and is as large as the physical region, 300 × 2
    // on a side, so it fills the whole grab.
    pic.x = 40, pic.y = 30;
    pic.image = {600, 600, std::string(600 * 600 * 4, '\x7f')};
    screen->pictures[0x7001] = pic;
    // A failed search is not repeated within 2 s; then the time is taken as passed.
    EXPECT_EQ(word(bytes(args("ps", {0, 0, 300, 300})), 4), 0u);
    app->service<GlassState>()->last_search.reset();
    std::string minimised = bytes(args("ps", {0, 0, 300, 300}));
    // A minimised window counts as found, yet nothing of it is drawn.
    EXPECT_EQ(word(minimised, 4), 1u);
    EXPECT_TRUE(background_only(minimised));

    desktop->top = {{0x7001, true, false, 0, 0, 1200, 900}};
    std::string drawn = bytes(args("ps", {0, 0, 300, 300}));
    EXPECT_EQ(word(drawn, 4), 1u);
    // 600 × 600 physical from the client origin, reduced by 6: the picture's first 100 × 100.
    EXPECT_EQ(std::uint8_t(drawn[32]), 0x7f);
    // The last pixel of the 100 × 100 output, where a picture placed or scaled wrongly would let
    // the background in.
    EXPECT_EQ(std::uint8_t(drawn[32 + (99 * 100 + 99) * 4]), 0x7f);
    EXPECT_TRUE(screen->reads_snapshot().empty());  // the screen itself is not read
}

TEST_F(Glass, Refusals) {
    EXPECT_EQ(refusal(args("screen", {0, 0, 10, 10}), "viewer"), "主窗口专用接口");
    EXPECT_EQ(refusal(args("blur", {0, 0, 10, 10})), "未知模式 blur");
    // Physically this runs from x = -199960 to 40, far outside the one monitor, which spans 0 to
    // 3840.
    EXPECT_EQ(refusal(args("screen", {-100000, 0, 100000, 10})), "抓图失败");
    Json zero_view = args("screen", {0, 0, 10, 10});
    // With a view width of 0 there is no ratio between viewport and physical pixels.
    zero_view["view"] = {0, 900};
    EXPECT_EQ(refusal(zero_view), "窗口尺寸无效");
    Json three = args("screen", {0, 0, 10});
    EXPECT_NE(refusal(three).find("region"), std::string::npos);
    screen->fail_reads = true;
    EXPECT_EQ(refusal(args("screen", {0, 0, 10, 10})), "抓图失败");
    shell->destroy("main");
    // Reads are still set to fail, so this answer shows that main is looked up before the screen
    // is read. Main goes last because the cases above need it.
    EXPECT_EQ(refusal(args("screen", {0, 0, 10, 10})), "找不到主窗口");
    Outcome hidden = call_raw("capture_glass_set_hidden", {{"on", true}});
    EXPECT_EQ(hidden.body, "\"找不到主窗口\"");
}

TEST_F(Glass, TheProbeCountsWhatAScreenReaderWouldMiss) {
    auto g = app->service<GlassState>();
    // The probe square is magenta on the screen at client origin + (20, 10) physical.
    screen->paint = [](int x, int y) -> std::array<std::uint8_t, 3> {
        return x == 60 && y == 40 ? std::array<std::uint8_t, 3>{255, 0, 255} : std::array<std::uint8_t, 3>{0, 0, 0};
    };
    // Viewport (10, 5) becomes (20, 10) physical, so with the client origin the pixel sampled is
    // (60, 40), the magenta one.
    Json on{{"on", true}, {"x", 10}, {"y", 5}, {"view", {1440, 900}}, {"reset", true}};
    EXPECT_EQ(call("capture_glass_rec", on)["on"], true);
    // A second switch-on, and one with view [0, 0], keep the one sampler and the probe.
    Json again = on;
    again["view"] = {0, 0};
    // Had this position been taken, rec.x would no longer be 20 below.
    again["x"] = 500;
    call("capture_glass_rec", again);
    EXPECT_EQ(g->rec.x.load(), 20);
    EXPECT_EQ(g->rec.y.load(), 10);
    // Waits for real samples first; with none taken, a missing count of 0 would prove nothing.
    ASSERT_TRUE(test::CaptureFixture::eventually([&] { return g->rec.total.load() >= 3; }));
    EXPECT_EQ(g->rec.samplers.load(), 1);
    EXPECT_EQ(g->rec.missing.load(), 0u);
    // Main left out of reads: the square is not seen.
    screen->paint = [](int, int) -> std::array<std::uint8_t, 3> { return {0, 0, 0}; };
    auto before = g->rec.missing.load();
    ASSERT_TRUE(test::CaptureFixture::eventually([&] { return g->rec.missing.load() >= before + 2; }));
    // With reset false the counts survive the switch-off, so the reply still holds at least the
    // three samples seen above.
    Json off = call("capture_glass_rec", {{"on", false}, {"x", 0}, {"y", 0}, {"view", {0, 0}}, {"reset", false}});
    EXPECT_EQ(off["on"], false);
    EXPECT_GE(off["total"].get<std::uint64_t>(), 3u);
}

TEST(GlassStats, OwnProcessesAndPhotoshopPerProcessor) {
    // Process 100 is the app, 101 its child and 102 its grandchild, found through the parent
    // numbers; the other two hang off process 1 and stay out of the app's sums.
    std::vector<platform::ProcessUsage> procs = {
        {100, 1, 200u << 20, 25.0, "lumivander-k4"},
        {101, 100, 100u << 20, 10.0, "WebKitWebProces"},
        {102, 101, 50u << 20, 5.0, "WebKitNetworkPr"},
        {300, 1, 900u << 20, 80.0, "photoshop.EXE"},
        {400, 1, 10u << 20, 50.0, "other"},
    };
    GlassRecorder rec;
    Json s = glass_stats(procs, 100, 8, rec);
    // (25 + 10 + 5) / 8 processors = 5, and below it 80 / 8 = 10. Memory is summed without
    // dividing: 200 + 100 + 50 = 350.
    EXPECT_DOUBLE_EQ(s["cpu"].get<double>(), 5.0);
    EXPECT_DOUBLE_EQ(s["ps_cpu"].get<double>(), 10.0);
    EXPECT_EQ(s["mem_mb"], 350);
    EXPECT_EQ(s["rec"], (Json{{"on", false}, {"total", 0}, {"missing", 0}}));
}

}  // namespace
}  // namespace k4
