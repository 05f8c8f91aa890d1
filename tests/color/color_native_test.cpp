// The color_match command through the dispatcher every transport uses: wire
// refusals, the reply record, and jobs admitted by the colour budget.
#include <chrono>
#include <cstring>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "color/color_native.h"
#include "color/color_wire.h"
#include "core/capture_files.h"
#include "link/capture_form.h"
#include "platform/png_codec.h"
#include "core/app.h"
#include "jpeg_read.h"
#include "k4_test_support.h"
#include "pipeline.h"
#include "pipeline_images.h"
#include "platform/fake/fake_event_loop.h"
#include "resize.h"
#include "shell/dispatcher.h"

namespace k4 {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// RGBA bytes of an image, alpha 0: the command must ignore it and answer 255.
std::string rgba_of(const color::Image3& img) {
  std::vector<std::uint8_t> v = color::image3_to_rgba(img);
  for (std::size_t i = 3; i < v.size(); i += 4) v[i] = 0;
  return std::string(v.begin(), v.end());
}

struct Parsed {
  Json info;
  std::string block;
  std::string result, base;  // RGBA
  std::size_t total = 0;
};

Parsed parse_reply(const std::string& bytes, std::size_t n) {
  Parsed p;
  p.total = bytes.size();
  if (bytes.size() < 4) return p;
  std::uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  p.block = bytes.substr(4, len);
  p.info = parse_json(p.block);
  p.result = bytes.substr(4 + len, n);
  if (bytes.size() >= 4 + len + 2 * n) p.base = bytes.substr(4 + len + n, n);
  return p;
}

class ColorMatchCommand : public ::testing::Test {
protected:
  void SetUp() override {
    app = std::make_unique<App>(AppIdentity{}, std::make_unique<platform::FakeEventLoop>());
    register_color_commands(app->commands());
  }

  std::shared_ptr<test::CaptureSink> send(std::string body, std::optional<std::string> meta, bool raw = true) {
    std::shared_ptr<test::CaptureSink> sink;
    auto r = test::make_request("color_match", raw ? Json(nullptr) : Json::object(), "main",
                                std::string("lumivander://localhost/ui.html"), &sink);
    r.raw_body = raw;
    r.raw = std::move(body);
    if (meta) r.headers["meta"] = *meta;
    dispatch_request(*app, std::move(r));
    return sink;
  }
  Outcome call(std::string body, std::optional<std::string> meta, bool raw = true) {
    return send(std::move(body), std::move(meta), raw)->wait(std::chrono::seconds(60));
  }
  std::string refusal(std::string body, std::optional<std::string> meta, bool raw = true) {
    Outcome o = call(std::move(body), std::move(meta), raw);
    EXPECT_EQ(o.kind, Outcome::Kind::Reject) << o.body.substr(0, 200);
    Json j = parse_json(o.body);
    return j.is_string() ? j.get<std::string>() : o.body;
  }

  // The program's kept files as a map the test reads: ids "job-<n>/<role>".
  void keep_files_in(std::map<std::string, std::string, std::less<>>& kept) {
    app->services().add(std::make_shared<CaptureFiles>(CaptureFiles{
                            [&kept](std::string_view id) -> CaptureFile {
                              auto it = kept.find(id);
                              return it == kept.end() ? nullptr : std::make_shared<const std::string>(it->second);
                            },
                            [&kept](std::string_view role, std::string png) {
                              std::string id = "job-" + std::to_string(kept.size()) + "/" + std::string(role);
                              kept[id] = std::move(png);
                              return id;
                            }}),
                        "CaptureFiles");
  }

  test::TempHome home;
  std::unique_ptr<App> app;
};

TEST_F(ColorMatchCommand, WireRefusalsUseTheirExactTexts) {
  EXPECT_EQ(refusal("{}", std::string(R"({"w":16,"h":16})"), false), "图片必须以二进制发送");

  struct Case {
    std::optional<std::string> meta;
    std::size_t body;
    std::string text;  // exact, or a prefix when it ends in "："
  };
  const Case cases[] = {
      {std::nullopt, 2048, "参数不是 JSON："},
      {std::string(R"({"w":16,"h":16,"n":"中"})"), 2048, "参数不是 JSON："},  // not plain ASCII: missing
      {std::string("{\"w\":16,\n\"h\":16}"), 2048, "参数不是 JSON："},
      {std::string(R"({"w":16,"h":16} x)"), 2048, "参数不是 JSON："},
      {std::string(R"({"w":0,"h":5})"), 123, "图片字节数不对：0×5 两张应为 0，实际 123"},
      {std::string("7"), 10, "图片字节数不对：0×0 两张应为 0，实际 10"},
      {std::string(R"({"w":16.0,"h":16})"), 2048, "图片字节数不对：0×16 两张应为 0，实际 2048"},
      {std::string(R"({"w":-16,"h":16})"), 2048, "图片字节数不对：0×16 两张应为 0，实际 2048"},
      {std::string(R"({"w":"16","h":16})"), 2048, "图片字节数不对：0×16 两张应为 0，实际 2048"},
      {std::string(R"({"w":16,"h":16})"), 2047, "图片字节数不对：16×16 两张应为 2048，实际 2047"},
      {std::string(R"({"w":16,"h":16})"), 2049, "图片字节数不对：16×16 两张应为 2048，实际 2049"},
      {std::string(R"({"w":4294967296,"h":4294967296})"), 16, "图片尺寸不对"},
      {std::string(R"({"w":2147483648,"h":2147483648})"), 16, "图片尺寸不对"},
      {std::string(R"({"w":18446744073709551615,"h":2})"), 16, "图片尺寸不对"},
      // Two images of 2^61 pixels are 2^64 bytes: stated in full, not wrapped to 0.
      {std::string(R"({"w":2305843009213693952,"h":1})"), 16,
       "图片字节数不对：2305843009213693952×1 两张应为 18446744073709551616，实际 16"},
      {std::string(R"({"w":15,"h":15})"), 15 * 15 * 8, "图太小"},
      {std::string(R"({"w":200,"h":15})"), 200 * 15 * 8, "图太小"},
  };
  for (const Case& c : cases) {
    const std::string got = refusal(std::string(c.body, '\x40'), c.meta);
    if (c.text.ends_with("：")) {
      EXPECT_THAT(got, StartsWith(c.text)) << c.meta.value_or("(none)");
      EXPECT_GT(got.size(), c.text.size()) << "the parser's own message follows";
    } else {
      EXPECT_EQ(got, c.text) << c.meta.value_or("(none)");
    }
  }
}

TEST_F(ColorMatchCommand, ReplyRecordCarriesInfoResultAndBase) {
  const int w = 48, h = 40;
  const std::size_t n = static_cast<std::size_t>(w) * h * 4;
  const auto crops = color::testing::shifted_crops(w, h, 1, 0, 3);
  const std::string body = rgba_of(crops.src) + rgba_of(color::testing::offset(crops.ref, 6.0f));
  const std::string size = R"("w":48,"h":40)";

  struct Case {
    std::string options;
    bool has_base;
    std::string first_note;  // prefix; empty: no notes at all
    std::string last_note;
  };
  const Case cases[] = {
      {"", true, "网格变形", "校色(混合判据)"},
      {R"(,"wantBase":false)", false, "网格变形", "校色(混合判据)"},
      {R"(,"wantBase":"no","align":"no")", true, "网格变形", "校色(混合判据)"},
      {R"(,"method":"Precise","alignMode":"flow")", true, "网格变形", "校色(混合判据)"},
      {R"(,"method":"precise","alignMode":"off")", true, "全分辨率校色(低频替换·引导滤波)", "全分辨率校色(低频替换·引导滤波)"},
      {R"(,"method":"global","aspectOff":1.5)", true, "跳过对齐 · 两张图长宽比差 50.0%", "全分辨率校色(MKL)"},
      {R"(,"color":false,"align":false)", true, "", ""},
  };
  for (const Case& c : cases) {
    Outcome o = call(body, "{" + size + c.options + "}");
    ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << c.options << ": " << o.body;
    const Parsed p = parse_reply(o.body, n);
    // Sorted keys, compact.
    EXPECT_THAT(p.block, ::testing::MatchesRegex(R"(\{"hasBase":(true|false),"ms":[0-9]+,"notes":\[.*\],"ok":true\})"));
    EXPECT_EQ(p.info["hasBase"], c.has_base) << c.options;
    EXPECT_EQ(p.total, 4 + p.block.size() + n * (c.has_base ? 2 : 1)) << c.options;
    const auto& notes = p.info["notes"];
    if (c.first_note.empty()) {
      EXPECT_TRUE(notes.empty()) << c.options;
    } else {
      ASSERT_FALSE(notes.empty()) << c.options;
      EXPECT_THAT(notes.front().get<std::string>(), StartsWith(c.first_note)) << c.options;
      EXPECT_EQ(notes.back().get<std::string>(), c.last_note) << c.options;
    }
    for (const std::string* img : {&p.result, &p.base}) {
      if (img->empty()) continue;
      for (std::size_t i = 3; i < img->size(); i += 4)
        ASSERT_EQ(static_cast<unsigned char>((*img)[i]), 255u) << "alpha at pixel " << i / 4 << ", " << c.options;
    }
  }

  // The pixels are the pipeline's, converted by the library's byte rule.
  Outcome o = call(body, "{" + size + "}");
  const Parsed p = parse_reply(o.body, n);
  auto src = color::rgba_to_image3(w, h, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), n));
  auto ref = color::rgba_to_image3(w, h, std::span(reinterpret_cast<const std::uint8_t*>(body.data()) + n, n));
  auto direct = color::run_color_pipeline(std::move(*src), std::move(*ref), {});
  ASSERT_TRUE(direct);
  const auto want = color::image3_to_rgba(direct->result), want_base = color::image3_to_rgba(*direct->base);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), p.result.begin(), [](std::uint8_t a, char b) {
    return a == static_cast<unsigned char>(b);
  }));
  EXPECT_TRUE(std::equal(want_base.begin(), want_base.end(), p.base.begin(), [](std::uint8_t a, char b) {
    return a == static_cast<unsigned char>(b);
  }));
}

// Waits (bounded) for a state the other threads reach; the state, not the time, is the check.
template <class F>
bool eventually(F&& f) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(ColorMatchCommand, AJobWaitingForItsTurnTimesOnlyItsOwnWork) {
  const int side = 384;
  const std::size_t n = static_cast<std::size_t>(side) * side * 4;
  const auto crops = color::testing::shifted_crops(side, side, 2, 1, 8);
  const std::string body = rgba_of(crops.src) + rgba_of(crops.ref);
  const auto started = std::chrono::steady_clock::now();
  // A job that leaves no room for any other holds the budget while the command's job arrives.
  auto everything = color_native::job_budget().admit(SIZE_MAX);
  auto sink = send(body, R"({"w":384,"h":384})");
  ASSERT_TRUE(eventually([] { return color_native::job_budget().queued() == 1; }));
  const auto held = std::chrono::milliseconds(300);
  std::this_thread::sleep_for(held);
  everything.release();
  const Outcome o = sink->wait(std::chrono::seconds(120));
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << o.body;
  const auto ms = parse_reply(o.body, n).info["ms"].get<std::uint64_t>();
  // A time that included the wait would be at least the 300 ms the budget was held.
  EXPECT_LE(ms + held.count(), static_cast<std::uint64_t>(wall.count())) << ms << " ms in " << wall.count();
}

// A job of the budget held on a thread of its own until finish() is called.
class BudgetJob {
 public:
  BudgetJob(color_native::JobBudget& budget, std::size_t need) {
    thread_ = std::thread([this, &budget, need] {
      auto lease = budget.admit(need);
      admitted_.set_value();
      finish_.get_future().wait();
    });
    started_ = admitted_.get_future();
  }
  ~BudgetJob() {
    if (!finished_) finish();
    thread_.join();
  }
  bool running() { return started_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  bool runs_eventually() { return started_.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  void finish() {
    finished_ = true;
    finish_.set_value();
  }

 private:
  std::promise<void> admitted_, finish_;
  std::future<void> started_;
  bool finished_ = false;
  std::thread thread_;
};

TEST(JobBudget, EqualLargeJobsRunTwoAtATimeAndTheIdleHookRunsOnceTheLastLeaves) {
  std::atomic<int> idle{0};
  color_native::JobBudget budget(0, [&] { ++idle; });
  auto a = std::make_unique<BudgetJob>(budget, 100);
  ASSERT_TRUE(a->runs_eventually());
  auto b = std::make_unique<BudgetJob>(budget, 100);
  ASSERT_TRUE(b->runs_eventually());
  BudgetJob c(budget, 100);
  ASSERT_TRUE(eventually([&] { return budget.queued() == 1; }));
  EXPECT_EQ(budget.running(), 2u);
  a.reset();
  EXPECT_TRUE(c.runs_eventually()) << "the third starts when one of the two has left";
  b.reset();
  EXPECT_EQ(idle.load(), 0) << "a job still runs";
  c.finish();
  EXPECT_TRUE(eventually([&] { return budget.running() == 0; }));
  EXPECT_TRUE(eventually([&] { return idle.load() == 1; }));
}

TEST(JobBudget, ASmallJobDoesNotOvertakeALargeOneWaitingForRoom) {
  color_native::JobBudget budget(0);
  auto a = std::make_unique<BudgetJob>(budget, 1000);
  ASSERT_TRUE(a->runs_eventually());
  BudgetJob b(budget, 900);
  ASSERT_TRUE(b.runs_eventually());
  BudgetJob c(budget, 1000);  // 2900 would pass twice the largest
  ASSERT_TRUE(eventually([&] { return budget.queued() == 1; }));
  // It would fit beside the two (2000), but it came after the large one.
  BudgetJob d(budget, 100);
  ASSERT_TRUE(eventually([&] { return budget.queued() == 2; }));
  EXPECT_FALSE(d.running());
  a.reset();
  EXPECT_TRUE(c.runs_eventually());
  EXPECT_TRUE(d.runs_eventually()) << "900 + 1000 + 100 is within twice the largest";
}

TEST(JobBudget, AJobAloneRunsWhateverItsSizeAndSmallOnesShareTheFloor) {
  color_native::JobBudget budget(1000);
  {
    BudgetJob huge(budget, SIZE_MAX);
    EXPECT_TRUE(huge.runs_eventually());
  }
  std::vector<std::unique_ptr<BudgetJob>> small;
  for (int i = 0; i < 10; ++i) {
    small.push_back(std::make_unique<BudgetJob>(budget, 100));
    ASSERT_TRUE(small.back()->runs_eventually()) << "job " << i << " fits within the floor";
  }
  BudgetJob eleventh(budget, 100);
  ASSERT_TRUE(eventually([&] { return budget.queued() == 1; }));
  small.front().reset();
  EXPECT_TRUE(eleventh.runs_eventually());
}

// ── The image-file form ──

std::string png_of(const std::string& rgba, int w, int h) {
  auto png = platform::png_encode(rgba, w, h, 4);
  EXPECT_TRUE(png) << (png ? "" : png.error());
  return png ? *png : std::string();
}

std::string decoded_rgba(std::string_view png) {
  auto px = platform::png_decode(png, platform::PngChannels::Rgba);
  EXPECT_TRUE(px) << (px ? "" : px.error());
  return px ? px->data : std::string();
}

struct FilesReply {
  Json info;
  std::string main, raw, base;  // PNG files
  std::string thumb;            // JPEG, when one was asked for
};

FilesReply parse_files_reply(const std::string& bytes) {
  FilesReply p;
  std::uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  p.info = parse_json(bytes.substr(4, len));
  std::size_t at = 4 + len;
  for (auto [key, out] : {std::pair{"mainBytes", &p.main}, {"rawBytes", &p.raw}, {"baseBytes", &p.base}, {"thumbBytes", &p.thumb}}) {
    const auto n = p.info.value(key, std::size_t{0});
    *out = bytes.substr(at, n);
    at += n;
  }
  EXPECT_EQ(at, bytes.size()) << "the files fill the reply";
  return p;
}

// The page's own road, done here: the answer turned back, the reference stretched to its
// size, both as RGBA through the pixel form of the same command. Sizes: odd ones, the smallest
// the colour job takes, heights past the sweeps' bands, and one pixel, which both forms refuse
// alike.
TEST_F(ColorMatchCommand, FileFormGivesThePixelFormsResult) {
  struct Size {
    int w, h;
  };
  for (const Size size : {Size{64, 48}, Size{17, 23}, Size{127, 61}, Size{16, 16}, Size{40, 150}, Size{1, 1}}) {
    const int w = size.w, h = size.h;
    const std::string at = std::to_string(w) + "x" + std::to_string(h);
    const auto crops = color::testing::shifted_crops(w, h, 1, 0, 5);
    std::string answer = rgba_of(crops.src);
    for (std::size_t i = 3; i < answer.size(); i += 4) answer[i] = static_cast<char>(255);
    const std::string reference = rgba_of(color::testing::offset(crops.ref, 8.0f));

    struct Case {
      int anti;
      std::string options;
      bool want_raw, has_base;
    };
    const Case cases[] = {
        {0, "", false, true},
        {1, R"(,"wantRaw":true)", true, true},
        {2, R"(,"wantRaw":true,"wantBase":false)", true, false},
        {0, R"(,"method":"precise","alignMode":"off")", false, true},
    };
    for (const Case& c : cases) {
      std::string sent = answer;
      anti_truncate(sent, w, h, 4, c.anti);  // what the service answers for a turned capture
      const std::string answer_png = png_of(sent, w, h), ref_png = png_of(reference, w, h);
      const std::string meta = R"({"form":"png","antiMode":)" + std::to_string(c.anti) +
                               R"(,"resultBytes":)" + std::to_string(answer_png.size()) + c.options + "}";
      Outcome o = call(answer_png + ref_png, meta);
      std::string pixel_meta = R"({"w":)" + std::to_string(w) + R"(,"h":)" + std::to_string(h) + c.options + "}";
      Outcome direct = call(answer + reference, pixel_meta);
      if (w < 16) {
        ASSERT_EQ(o.kind, Outcome::Kind::Reject) << at << " " << meta;
        ASSERT_EQ(direct.kind, Outcome::Kind::Reject) << at;
        EXPECT_EQ(o.body, direct.body) << at << " " << meta;
        continue;
      }
      ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << at << " " << meta << ": " << o.body;
      const FilesReply files = parse_files_reply(o.body);
      EXPECT_EQ(files.info["width"], w);
      EXPECT_EQ(files.info["refHeight"], h);
      EXPECT_EQ(files.info["aspectOff"], false);
      EXPECT_EQ(files.info["hasBase"], c.has_base) << meta;
      EXPECT_EQ(files.raw.empty(), !c.want_raw) << meta;
      if (c.want_raw) { EXPECT_EQ(decoded_rgba(files.raw), answer) << "the answer turned back, " << at << " " << meta; }

      ASSERT_EQ(direct.kind, Outcome::Kind::Bytes) << direct.body;
      const std::size_t n = answer.size();
      const Parsed want = parse_reply(direct.body, n);
      EXPECT_EQ(decoded_rgba(files.main), want.result) << at << " " << meta;
      if (c.has_base) { EXPECT_EQ(decoded_rgba(files.base), want.base) << at << " " << meta; }
      EXPECT_EQ(files.info["notes"], want.info["notes"]) << at << " " << meta;
    }
  }
}

// The image store's thumbnail comes back with the result when it is asked for: the store's
// size rule (the longer side fitted to the edge, rounded; a smaller image kept as it is), and
// the result's own pixels shrunk by areas, as a JPEG at the store's quality.
TEST_F(ColorMatchCommand, FileFormHandsBackTheResultsThumbnailWhenAsked) {
  struct Case {
    const char* name;
    int w, h;
    std::string options;
    std::uint32_t tw, th;  // 0: no thumbnail
  };
  const Case cases[] = {
      {"none_asked", 64, 48, "", 0, 0},
      {"within_the_edge", 64, 48, R"(,"thumbEdge":512,"thumbQuality":0.78)", 64, 48},
      {"shrunk", 64, 48, R"(,"thumbEdge":32)", 32, 24},
      {"odd_rounded", 127, 61, R"(,"thumbEdge":50,"thumbQuality":0.9)", 50, 24},
      {"tall", 40, 90, R"(,"thumbEdge":45)", 20, 45},
      {"edge_out_of_range", 64, 48, R"(,"thumbEdge":-3)", 0, 0},
  };
  for (const Case& c : cases) {
    // A smooth picture, as a shrunk photograph is (a noise texture would measure JPEG's chroma
    // subsampling), and its reference a little darker.
    std::string answer(std::size_t(c.w) * c.h * 4, '\xff'), reference = answer;
    const auto tri = [](int v) { return std::abs(v % 120 - 60); };
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          const int v = 60 + tri(x * (2 + ch) + y * (3 - ch)) * 2;
          answer[(std::size_t(y) * c.w + x) * 4 + ch] = static_cast<char>(v);
          reference[(std::size_t(y) * c.w + x) * 4 + ch] = static_cast<char>(v - 12);
        }
    const std::string answer_png = png_of(answer, c.w, c.h), ref_png = png_of(reference, c.w, c.h);
    const std::string meta = R"({"form":"png","resultBytes":)" + std::to_string(answer_png.size()) + c.options + "}";
    Outcome o = call(answer_png + ref_png, meta);
    ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << c.name << ": " << o.body;
    const FilesReply files = parse_files_reply(o.body);
    if (c.tw == 0) {
      EXPECT_TRUE(files.thumb.empty()) << c.name;
      continue;
    }
    const test::JpegRgb thumb = test::jpeg_read_rgb(files.thumb);
    ASSERT_EQ(thumb.width, c.tw) << c.name;
    ASSERT_EQ(thumb.height, c.th) << c.name;
    // The result shrunk here the same way, against what the thumbnail reads back as: the same
    // colours on average, and its structure (far closer to the result than a flat image of the
    // result's colour is).
    const std::string main = decoded_rgba(files.main);
    color::Gray8 plane(c.w, c.h);
    for (int ch = 0; ch < 3; ++ch) {
      for (std::size_t i = 0; i < plane.bytes.size(); ++i) plane.bytes[i] = static_cast<std::uint8_t>(main[i * 4 + ch]);
      const color::Gray8 small = c.tw == std::uint32_t(c.w) ? plane : color::resize_area(plane, c.tw, c.th);
      const std::size_t n = small.bytes.size();
      double want = 0, got = 0;
      for (std::size_t i = 0; i < n; ++i) {
        want += small.bytes[i];
        got += static_cast<unsigned char>(thumb.data[i * 3 + ch]);
      }
      want /= double(n);
      got /= double(n);
      double off_thumb = 0, off_flat = 0;
      for (std::size_t i = 0; i < n; ++i) {
        off_thumb += std::abs(double(small.bytes[i]) - static_cast<unsigned char>(thumb.data[i * 3 + ch]));
        off_flat += std::abs(double(small.bytes[i]) - want);
      }
      EXPECT_NEAR(got, want, 2.0) << c.name << " channel " << ch << ": the thumbnail's colours are not the result's";
      EXPECT_LT(off_thumb, 0.25 * off_flat) << c.name << " channel " << ch << ": the thumbnail is not of the result";
    }
  }
}

// With neither colour nor alignment asked the answer turned back is the whole job: the body
// may be the answer alone, and every pixel comes back as the service's image was before the
// turn, its alpha included, at any size (the colour job refuses images under 16 pixels).
TEST_F(ColorMatchCommand, FileFormTurnsTheAnswerBackAloneKeepingEveryPixel) {
  struct Case {
    const char* name;
    int w, h;
    bool alpha;
  };
  const Case cases[] = {{"opaque", 64, 48, false}, {"alpha", 37, 23, true}, {"one_pixel", 1, 1, true},
                        {"odd", 127, 61, false},   {"wide_4096", 4096, 3, true}};
  for (const Case& c : cases) {
    std::string answer(std::size_t(c.w) * c.h * 4, '\0');
    for (std::size_t i = 0; i < answer.size(); ++i)
      answer[i] = static_cast<char>((i * 37 + i / 4 * 11 + c.w) & 0xff);
    for (std::size_t i = 3; i < answer.size(); i += 4)
      answer[i] = static_cast<char>(c.alpha ? (i / 4 * 29) & 0xff : 255);
    for (int anti : {1, 2}) {
      std::string sent = answer;
      anti_truncate(sent, c.w, c.h, 4, anti);
      const std::string png = png_of(sent, c.w, c.h);
      const std::string meta = R"({"form":"png","color":false,"align":false,"wantBase":false,"antiMode":)" +
                               std::to_string(anti) + R"(,"resultBytes":)" + std::to_string(png.size()) + "}";
      Outcome o = call(png, meta);
      ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << c.name << " " << meta << ": " << o.body;
      const FilesReply files = parse_files_reply(o.body);
      EXPECT_EQ(files.info["width"], c.w) << c.name;
      EXPECT_EQ(files.info["height"], c.h) << c.name;
      EXPECT_TRUE(files.raw.empty() && files.base.empty()) << c.name;
      EXPECT_TRUE(decoded_rgba(files.main) == answer) << c.name << " anti " << anti << ": not the image before the turn";
    }
  }
  // With colour or alignment asked a reference is still needed.
  const std::string png = png_of(std::string(16 * 16 * 4, '\x40'), 16, 16);
  EXPECT_THAT(refusal(png, R"({"form":"png","color":false,"resultBytes":)" + std::to_string(png.size()) + "}"),
              StartsWith("图片字节数不对"));
  // A reference sent with both off still takes the pipeline's road: an opaque image, and the
  // raw turn when it is asked for.
  std::string half(16 * 16 * 4, '\x40');
  for (std::size_t i = 3; i < half.size(); i += 4) half[i] = '\x80';
  const std::string translucent = png_of(half, 16, 16);
  Outcome o = call(translucent + translucent,
                   R"({"form":"png","color":false,"align":false,"wantRaw":true,"antiMode":0,"resultBytes":)" +
                       std::to_string(translucent.size()) + "}");
  ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << o.body;
  const FilesReply files = parse_files_reply(o.body);
  EXPECT_FALSE(files.raw.empty());
  const std::string main = decoded_rgba(files.main);
  ASSERT_EQ(main.size(), half.size());
  for (std::size_t i = 3; i < main.size(); i += 4) ASSERT_EQ(static_cast<unsigned char>(main[i]), 255u) << i;
}

TEST_F(ColorMatchCommand, FileFormWaitsForItsTurnBeforeDecoding) {
  const int w = 64, h = 48;
  const auto crops = color::testing::shifted_crops(w, h, 1, 0, 5);
  std::string answer = rgba_of(crops.src);
  for (std::size_t i = 3; i < answer.size(); i += 4) answer[i] = static_cast<char>(255);
  const std::string answer_png = png_of(answer, w, h), ref_png = png_of(rgba_of(crops.ref), w, h);
  const std::string meta = R"({"form":"png","resultBytes":)" + std::to_string(answer_png.size()) + "}";
  auto everything = color_native::job_budget().admit(SIZE_MAX);
  auto sink = send(answer_png + ref_png, meta);
  ASSERT_TRUE(eventually([] { return color_native::job_budget().queued() == 1; }));
  everything.release();
  const Outcome o = sink->wait(std::chrono::seconds(60));
  ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << o.body;
  EXPECT_EQ(parse_files_reply(o.body).info["width"], w);
  // A file whose header cannot be read counts for nothing and is refused by the decoder.
  EXPECT_THAT(refusal("not a png" + ref_png, R"({"form":"png","resultBytes":9})"), StartsWith("回图解码失败："));
}

// Jobs the budget lets run together, more of them than the machine has cores and of both forms
// at once, share the process's pool of threads: each reply is the one the same job gives alone.
TEST_F(ColorMatchCommand, JobsSideBySideGiveWhatEachGivesAlone) {
  struct Job {
    std::string body;
    nlohmann::json meta;
    bool files;
    std::string alone;
  };
  std::vector<Job> jobs;
  for (int i = 0; i < 6; ++i) {
    const int w = 96 + 7 * i, h = 64 + 5 * i;
    const auto crops = color::testing::shifted_crops(w, h, 1 + i % 2, -1, 20 + static_cast<std::uint32_t>(i));
    std::string answer = rgba_of(crops.src);
    for (std::size_t k = 3; k < answer.size(); k += 4) answer[k] = static_cast<char>(255);
    const std::string reference = rgba_of(color::testing::offset(crops.ref, 5.0f));
    if (i % 2 == 0) {
      jobs.push_back({answer + reference, {{"w", static_cast<unsigned>(w)}, {"h", static_cast<unsigned>(h)}}, false, {}});
    } else {
      const std::string answer_png = png_of(answer, w, h);
      jobs.push_back({answer_png + png_of(reference, w, h), {{"form", "png"}, {"resultBytes", answer_png.size()}}, true, {}});
    }
  }
  const auto run = [](const Job& j) {
    auto out = j.files ? color_native::run_color_png_job(j.body, j.meta) : color_native::run_color_job(j.body, j.meta);
    return out ? *out : "failed: " + out.error();
  };
  // The information block carries the job's own time: the rest of the reply must be the same.
  const auto pixels = [](const std::string& reply) {
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<unsigned char>(reply[i])) << (8 * i);
    return reply.substr(4 + len);
  };
  for (Job& j : jobs) j.alone = run(j);
  std::vector<std::string> together(jobs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < jobs.size(); ++i) threads.emplace_back([&, i] { together[i] = run(jobs[i]); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_FALSE(jobs[i].alone.starts_with("failed")) << jobs[i].alone;
    EXPECT_TRUE(pixels(together[i]) == pixels(jobs[i].alone)) << "job " << i << " run beside the others";
  }
}

TEST_F(ColorMatchCommand, FileFormStretchesTheReferenceAndGoesGlobalBeyondTheTolerance) {
  const int w = 60, h = 40;
  const auto answer = rgba_of(color::testing::colour_texture(w, h, 11));
  struct Case {
    int rw, rh;
    bool off;
  };
  // 90×60 is the answer's aspect at another size; 40×40 is 50 % off.
  for (const Case c : {Case{90, 60, false}, Case{40, 40, true}, Case{1, 1, true}}) {
    std::string ref = rgba_of(color::testing::colour_texture(std::max(c.rw, 16), std::max(c.rh, 16), 12));
    if (c.rw < 16) ref = std::string("\x50\x60\x70\xff", 4);
    const std::string answer_png = png_of(answer, w, h), ref_png = png_of(ref, c.rw, c.rh);
    const std::string meta = R"({"form":"png","resultBytes":)" + std::to_string(answer_png.size()) + "}";
    Outcome o = call(answer_png + ref_png, meta);
    ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << c.rw << "×" << c.rh << ": " << o.body;
    const FilesReply files = parse_files_reply(o.body);
    EXPECT_EQ(files.info["aspectOff"], c.off) << c.rw << "×" << c.rh;
    EXPECT_EQ(files.info["refWidth"], c.rw);
    if (c.off) { EXPECT_EQ(files.info["notes"].back(), "全分辨率校色(MKL)") << c.rw << "×" << c.rh; }
    auto main = platform::png_decode(files.main);
    ASSERT_TRUE(main);
    EXPECT_EQ(main->width, std::uint32_t(w));
    EXPECT_EQ(main->height, std::uint32_t(h));

    // The pipeline on whole planes, the reference's three stretched together, gives the same
    // image, base and notes.
    const auto bytes = [](const std::string& v) {
      return std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
    };
    const color::Image3 ref_planes = *color::rgba_to_image3(c.rw, c.rh, bytes(ref));
    color::Image3 stretched(w, h);
    for (int ch = 0; ch < 3; ++ch) stretched.channel(ch) = color::resize_bilinear(ref_planes.channel(ch), w, h);
    color::PipelineOptions options;
    options.aspect_off = files.info["aspect"].get<double>();
    if (c.off) options.method = color::ColorMethod::Global;
    auto want = color::run_color_pipeline(*color::rgba_to_image3(w, h, bytes(answer)), stretched, options);
    ASSERT_TRUE(want) << want.error();
    const std::vector<std::uint8_t> want_main = color::image3_to_rgba(want->result);
    const std::vector<std::uint8_t> want_base = color::image3_to_rgba(*want->base);
    EXPECT_TRUE(decoded_rgba(files.main) == std::string(want_main.begin(), want_main.end())) << c.rw << "×" << c.rh;
    EXPECT_TRUE(decoded_rgba(files.base) == std::string(want_base.begin(), want_base.end())) << c.rw << "×" << c.rh;
    EXPECT_EQ(files.info["notes"], Json(want->notes)) << c.rw << "×" << c.rh;
  }
}

// The capture the link keeps and the service's answer the relay keeps stand in for their
// bytes: the job is the one the same bytes sent would have made.
TEST_F(ColorMatchCommand, FileFormMatchesFilesTheProgramKeepsAsTheSameBytesSent) {
  const int w = 64, h = 48;
  const auto crops = color::testing::shifted_crops(w, h, 1, 0, 5);
  std::string answer = rgba_of(crops.src);
  for (std::size_t i = 3; i < answer.size(); i += 4) answer[i] = static_cast<char>(255);
  const std::string answer_png = png_of(answer, w, h), ref_png = png_of(rgba_of(crops.ref), w, h);
  app->services().add(std::make_shared<CaptureFiles>(CaptureFiles{[&](std::string_view id) -> CaptureFile {
                        if (id == "link-1/input") return std::make_shared<const std::string>(ref_png);
                        return id == "result-1/answer" ? std::make_shared<const std::string>(answer_png) : nullptr;
                      }}),
                      "CaptureFiles");
  const std::string size = std::to_string(answer_png.size());
  Outcome sent = call(answer_png + ref_png, R"({"form":"png","resultBytes":)" + size + "}");
  ASSERT_EQ(sent.kind, Outcome::Kind::Bytes) << sent.body;
  const FilesReply a = parse_files_reply(sent.body);
  struct Case {
    const char* what;
    std::string body, meta;
  } cases[] = {
      // The size the page names is the body's; the one it gives for a kept answer is none.
      {"the capture by id", answer_png, R"({"form":"png","refCapture":"link-1/input","resultBytes":)" + size + "}"},
      {"the answer by id", ref_png, R"({"form":"png","resultCapture":"result-1/answer","resultBytes":0})"},
      {"both by id", "", R"({"form":"png","resultCapture":"result-1/answer","refCapture":"link-1/input","resultBytes":0})"},
  };
  for (const auto& c : cases) {
    Outcome kept = call(c.body, c.meta);
    ASSERT_EQ(kept.kind, Outcome::Kind::Bytes) << c.what << ": " << kept.body;
    const FilesReply b = parse_files_reply(kept.body);
    EXPECT_EQ(decoded_rgba(b.main), decoded_rgba(a.main)) << c.what;
    EXPECT_EQ(decoded_rgba(b.base), decoded_rgba(a.base)) << c.what;
    EXPECT_EQ(b.info["notes"], a.info["notes"]) << c.what;
  }
  for (const char* meta : {R"({"form":"png","refCapture":"link-2/input"})", R"({"form":"png","refCapture":7})"})
    EXPECT_EQ(refusal(answer_png, meta), std::string(kCaptureGone)) << meta << ": the page sends the bytes then";
  // A kept answer that is gone has no bytes in the page to fall back on: the page takes its
  // other road, told by the same text.
  for (const char* meta : {R"({"form":"png","resultCapture":"result-2/answer"})", R"({"form":"png","resultCapture":7,"refCapture":"link-1/input"})"})
    EXPECT_EQ(refusal(ref_png, meta), std::string(kCaptureGone)) << meta;
}

// The answer by id through every kind of image the service may send: the same outcome, pixel
// for pixel, as the same file sent, whether the job matches it or refuses it.
TEST_F(ColorMatchCommand, AnAnswerByIdIsTheSameJobAsItsBytesForEveryKindOfImage) {
  std::map<std::string, std::string, std::less<>> kept;
  app->services().add(std::make_shared<CaptureFiles>(CaptureFiles{[&](std::string_view id) -> CaptureFile {
                        auto it = kept.find(id);
                        return it == kept.end() ? nullptr : std::make_shared<const std::string>(it->second);
                      }}),
                      "CaptureFiles");
  struct Case {
    const char* what;
    int w, h;
    bool alpha;
  } cases[] = {{"opaque", 64, 48, false}, {"with alpha", 64, 48, true}, {"1×1", 1, 1, false},
               {"odd size", 127, 61, true}, {"4096 wide", 4096, 24, false}};
  for (const auto& c : cases) {
    std::string answer = c.w < 16 ? std::string("\x50\x60\x70\xff", 4) : rgba_of(color::testing::colour_texture(c.w, c.h, 21));
    for (std::size_t i = 3; i < answer.size(); i += 4) answer[i] = static_cast<char>(c.alpha ? (i * 13) & 0xff : 255);
    const std::string ref = c.w < 16 ? std::string("\x52\x61\x73\xff", 4) : rgba_of(color::testing::colour_texture(c.w, c.h, 22));
    const std::string answer_png = png_of(answer, c.w, c.h), ref_png = png_of(ref, c.w, c.h);
    kept["result-9/answer"] = answer_png;
    Outcome sent = call(answer_png + ref_png, R"({"form":"png","keep":false,"resultBytes":)" + std::to_string(answer_png.size()) + "}");
    Outcome by_id = call(ref_png, R"({"form":"png","keep":false,"resultCapture":"result-9/answer"})");
    ASSERT_EQ(by_id.kind, sent.kind) << c.what << ": " << by_id.body.substr(0, 200);
    if (sent.kind != Outcome::Kind::Bytes) {
      EXPECT_EQ(by_id.body, sent.body) << c.what;
      continue;
    }
    const FilesReply a = parse_files_reply(sent.body), b = parse_files_reply(by_id.body);
    EXPECT_EQ(decoded_rgba(b.main), decoded_rgba(a.main)) << c.what;
    EXPECT_EQ(decoded_rgba(b.base), decoded_rgba(a.base)) << c.what;
    EXPECT_EQ(b.info["width"], c.w) << c.what;
    EXPECT_EQ(b.info["notes"], a.info["notes"]) << c.what;
  }
}

// With "keep", the run's folder and the placing take the job's files by id: the result comes
// as bytes and is kept, the base and the answer as turned back are kept only, each the very
// file the reply would have carried, and with "keepAnswer" the answer as it was sent. Without a
// place to keep them, the reply is as before.
TEST_F(ColorMatchCommand, FileFormKeepsItsFilesByIdAndSendsOnlyTheResultWhenAsked) {
  const int w = 64, h = 48;
  const auto crops = color::testing::shifted_crops(w, h, 1, 0, 5);
  std::string answer = rgba_of(crops.src);
  for (std::size_t i = 3; i < answer.size(); i += 4) answer[i] = static_cast<char>(255);
  anti_truncate(answer, w, h, 4, 1);
  const std::string answer_png = png_of(answer, w, h), ref_png = png_of(rgba_of(color::testing::offset(crops.ref, 8.0f)), w, h);
  const std::string meta = R"({"form":"png","antiMode":1,"wantRaw":true,"resultBytes":)" + std::to_string(answer_png.size());
  Outcome plain = call(answer_png + ref_png, meta + "}");
  ASSERT_EQ(plain.kind, Outcome::Kind::Bytes) << plain.body;
  const FilesReply want = parse_files_reply(plain.body);
  ASSERT_FALSE(want.base.empty());
  ASSERT_FALSE(want.raw.empty());

  // The same reply, but for the time the job took.
  const auto same_reply = [&](const Outcome& o, const char* what) {
    ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << what << ": " << o.body.substr(0, 200);
    FilesReply got = parse_files_reply(o.body);
    Json a = got.info, b = want.info;
    a.erase("ms");
    b.erase("ms");
    EXPECT_EQ(a, b) << what;
    EXPECT_TRUE(got.main == want.main && got.raw == want.raw && got.base == want.base) << what << ": other files";
  };
  // No place to keep them: "keep" changes nothing.
  same_reply(call(answer_png + ref_png, meta + R"(,"keep":true})"), "kept with no place to keep");
  same_reply(call(answer_png + ref_png, meta + R"(,"keep":true,"keepOnly":true})"), "kept only with no place to keep");

  std::map<std::string, std::string, std::less<>> kept;
  keep_files_in(kept);
  same_reply(call(answer_png + ref_png, meta + "}"), "without being asked");
  EXPECT_TRUE(kept.empty()) << "kept without being asked";

  Outcome o = call(answer_png + ref_png, meta + R"(,"keep":true,"keepAnswer":true})");
  ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << o.body;
  const FilesReply got = parse_files_reply(o.body);
  EXPECT_EQ(got.main, want.main) << "the page shows the result: it still comes as bytes";
  EXPECT_TRUE(got.raw.empty()) << "the answer as turned back came into the page";
  EXPECT_TRUE(got.base.empty()) << "the base came into the page";
  EXPECT_EQ(got.info["hasBase"], true);
  EXPECT_EQ(got.info["notes"], want.info["notes"]);
  ASSERT_EQ(kept.size(), 4u);
  for (auto [key, file] : {std::pair{"mainId", &want.main}, {"rawId", &want.raw}, {"baseId", &want.base}, {"answerId", &answer_png}}) {
    ASSERT_TRUE(got.info.contains(key)) << key;
    const std::string id = got.info[key].get<std::string>();
    ASSERT_TRUE(kept.count(id)) << key << " names no kept file";
    EXPECT_EQ(kept[id], *file) << key << " is not the file the reply would have carried";
  }

  // "keepOnly": the result stays in the program alone, and its thumbnail still comes for the
  // card to show.
  kept.clear();
  Outcome only = call(answer_png + ref_png, meta + R"(,"thumbEdge":32,"thumbQuality":0.78,"keep":true,"keepOnly":true})");
  ASSERT_EQ(only.kind, Outcome::Kind::Bytes) << only.body;
  const FilesReply alone = parse_files_reply(only.body);
  EXPECT_TRUE(alone.main.empty() && alone.raw.empty() && alone.base.empty()) << "a kept file came into the page";
  EXPECT_FALSE(alone.thumb.empty()) << "the card has no thumbnail of the result";
  EXPECT_EQ(alone.info["mainBytes"], 0);
  EXPECT_EQ(alone.info["width"], w);
  EXPECT_EQ(alone.info["notes"], want.info["notes"]);
  ASSERT_TRUE(alone.info.contains("mainId"));
  const std::string main_id = alone.info["mainId"].get<std::string>();
  ASSERT_TRUE(kept.count(main_id)) << "mainId names no kept file";
  EXPECT_EQ(kept[main_id], want.main) << "the kept result is not the file the reply would have carried";
}

TEST_F(ColorMatchCommand, FileFormRefusesWhatItCannotRead) {
  const std::string png = png_of(std::string(32 * 32 * 4, '\x40'), 32, 32);
  const std::string size = std::to_string(png.size());
  struct Case {
    std::string body, meta, text;
  };
  const Case cases[] = {
      {png + png, R"({"form":"png"})", "图片字节数不对"},
      {png, R"({"form":"png","resultBytes":)" + size + "}", "图片字节数不对"},
      {"not a png" + png, R"({"form":"png","resultBytes":9})", "回图解码失败"},
      {png + "not a png", R"({"form":"png","resultBytes":)" + size + "}", "原图解码失败"},
  };
  for (const Case& c : cases) EXPECT_THAT(refusal(c.body, c.meta), StartsWith(c.text)) << c.meta;
}

// ── The encode form ──

// The page's own pictures of every kind: the file reads back as exactly the pixels sent (an
// opaque one as RGB, with the store's thumbnail; one with transparency as RGBA, without one).
TEST_F(ColorMatchCommand, EncodeFormWritesThePagesPixelsAsTheyWere) {
  struct Case {
    const char* what;
    int w, h;
    bool alpha;
  } cases[] = {{"opaque", 64, 48, false}, {"with alpha", 40, 30, true}, {"1×1", 1, 1, false}, {"1×1 with alpha", 1, 1, true},
               {"odd size", 127, 61, false}, {"4096 wide", 4096, 16, true}};
  for (const auto& c : cases) {
    std::string rgba(std::size_t(c.w) * c.h * 4, '\0');
    for (std::size_t i = 0; i < rgba.size(); ++i)
      rgba[i] = static_cast<char>(i % 4 == 3 ? (c.alpha ? (i * 37 + 11) & 0xff : 255) : (i * 7 + (i / 4) * 3) & 0xff);
    const std::string meta = R"({"form":"encode","thumbEdge":32,"thumbQuality":0.78,"width":)" + std::to_string(c.w) +
                             R"(,"height":)" + std::to_string(c.h) + "}";
    Outcome o = call(rgba, meta);
    ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << c.what << ": " << o.body.substr(0, 200);
    const FilesReply got = parse_files_reply(o.body);
    EXPECT_EQ(decoded_rgba(got.main), rgba) << c.what << ": other pixels than the page's";
    auto stored = platform::png_decode(got.main);
    ASSERT_TRUE(stored) << c.what;
    EXPECT_EQ(stored->channels, c.alpha ? 4u : 3u) << c.what;
    EXPECT_EQ(got.info["width"], c.w) << c.what;
    EXPECT_EQ(got.info["height"], c.h) << c.what;
    EXPECT_EQ(got.thumb.empty(), c.alpha) << c.what << ": a thumbnail only of an opaque picture";
    EXPECT_FALSE(got.info.contains("mainId")) << c.what << ": kept without being asked";
  }
}

// With "keep" the file stays in the program for the run's folder and the placing; "keepOnly"
// leaves it out of the reply; "keepAnswer" keeps the relay's answer beside it, and an answer
// the relay has let go meanwhile is simply not named.
TEST_F(ColorMatchCommand, EncodeFormKeepsItsFileAndTheRelaysAnswerByIdWhenAsked) {
  const int w = 64, h = 48;
  std::string rgba = rgba_of(color::testing::colour_texture(w, h, 31));
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = static_cast<char>(255);
  const std::string answer_png = png_of(rgba_of(color::testing::colour_texture(w, h, 32)), w, h);
  std::map<std::string, std::string, std::less<>> kept;
  keep_files_in(kept);
  kept["result-1/answer"] = answer_png;
  const std::string size = R"("width":64,"height":48)";
  struct Case {
    const char* what;
    std::string meta;
    bool sent, answer;
  } cases[] = {
      {"kept", R"({"form":"encode","keep":true,)" + size + "}", true, false},
      {"kept only", R"({"form":"encode","keep":true,"keepOnly":true,)" + size + "}", false, false},
      {"with the answer", R"({"form":"encode","keep":true,"keepAnswer":true,"resultCapture":"result-1/answer",)" + size + "}", true, true},
      {"with an answer let go", R"({"form":"encode","keep":true,"keepAnswer":true,"resultCapture":"result-2/answer",)" + size + "}", true, false},
  };
  for (const auto& c : cases) {
    Outcome o = call(rgba, c.meta);
    ASSERT_EQ(o.kind, Outcome::Kind::Bytes) << c.what << ": " << o.body.substr(0, 200);
    const FilesReply got = parse_files_reply(o.body);
    ASSERT_TRUE(got.info.contains("mainId")) << c.what;
    const std::string id = got.info["mainId"].get<std::string>();
    ASSERT_TRUE(kept.count(id)) << c.what << ": mainId names no kept file";
    EXPECT_EQ(decoded_rgba(kept[id]), rgba) << c.what;
    EXPECT_EQ(got.main.empty(), !c.sent) << c.what;
    if (c.sent) {
      EXPECT_EQ(got.main, kept[id]) << c.what << ": the kept file is not the one sent";
    }
    EXPECT_EQ(got.info.contains("answerId"), c.answer) << c.what;
    if (c.answer) {
      EXPECT_EQ(kept[got.info["answerId"].get<std::string>()], answer_png) << c.what;
    }
  }
}

TEST_F(ColorMatchCommand, EncodeFormRefusesASizeItsBodyDoesNotHave) {
  const std::string px(8 * 4 * 4, '\x40');
  struct Case {
    std::string body, meta, text;
  } cases[] = {
      {px, R"({"form":"encode","width":8,"height":5})", "图片字节数不对"},
      {px + "x", R"({"form":"encode","width":8,"height":4})", "图片字节数不对"},
      {px, R"({"form":"encode","width":0,"height":4})", std::string(color_native::kBadSize)},
      {px, R"({"form":"encode","width":32,"height":-1})", std::string(color_native::kBadSize)},
      {px, R"({"form":"encode","width":32768,"height":1})", std::string(color_native::kBadSize)},
      {px, R"({"form":"encode"})", std::string(color_native::kBadSize)},
  };
  for (const Case& c : cases) EXPECT_THAT(refusal(c.body, c.meta), StartsWith(c.text)) << c.meta;
}

}  // namespace
}  // namespace k4
