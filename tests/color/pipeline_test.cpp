#include <algorithm>
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline.h"
#include "pipeline_images.h"

namespace k4::color {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::colour_texture;

// Cells' patches and windows must not overlap for the usable-cell cases; the
// AddressSanitizer build runs the same size.
constexpr int kSide = 256;

PipelineOptions align_only() {
  PipelineOptions o;
  o.color = false;
  o.want_base = false;
  return o;
}

TEST(ColorPipeline, RefusesPairsItCannotCompare) {
  auto r = run_color_pipeline(Image3(40, 30), Image3(40, 31), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "两张图尺寸不同（40×30 / 40×31），本机校色只收同尺寸");
  for (auto [w, h] : {std::pair{15, 40}, std::pair{40, 15}}) {
    auto small = run_color_pipeline(colour_texture(w, h, 1), colour_texture(w, h, 1), {});
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), "图太小");
  }
}

TEST(ColorPipeline, GridAlignmentFindsAPureShift) {
  // The reference is the source moved by (+3, -2).
  const auto [src, ref] = testing::shifted_crops(kSide, kSide, 3, -2, 4);
  auto r = run_color_pipeline(src, ref, align_only());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->notes.size(), 1u);
  EXPECT_THAT(r->notes[0], HasSubstr("网格变形 10×10 · 平均 3.61px / 最大 3.61px · 可用格 "));
  EXPECT_FALSE(r->base);
  // Away from the borders the aligned source is the reference.
  const int m = 8;
  EXPECT_LT(testing::max_abs_diff(r->result, ref, m, m, kSide - m, kSide - m), 1e-3);

  Image3 again = src;
  std::vector<std::string> notes;
  const GridAlignment a = align_to_reference(again, ref, notes);
  ASSERT_TRUE(a.applied);
  for (std::size_t i = 0; i < kGridCells; ++i) {
    if (a.cells[i].score <= 0.4f) continue;
    EXPECT_EQ(a.cells[i].dx, 3.0f) << i;
    EXPECT_EQ(a.cells[i].dy, -2.0f) << i;
  }
  EXPECT_NEAR(a.mean_shift, std::sqrt(13.0), 1e-6);
}

// A flat grey source with texture only inside chosen cells' patches: exactly
// those cells can be matched.
Image3 source_with_textured_cells(int side, std::size_t count) {
  const Image3 tex = colour_texture(side, side, 5);
  Image3 img(side, side);
  for (int c = 0; c < 3; ++c) std::fill(img.channel(c).samples.begin(), img.channel(c).samples.end(), 120.0f);
  const GridGeometry g = grid_geometry(side, side);
  const int ps = static_cast<int>(g.patch);
  for (std::size_t cell = 0; cell < count; ++cell) {
    const int top = std::max(std::min(static_cast<int>(g.ys[cell / 10]) - ps / 2, side - ps), 0);
    const int left = std::max(std::min(static_cast<int>(g.xs[cell % 10]) - ps / 2, side - ps), 0);
    for (int ch = 0; ch < 3; ++ch)
      for (int y = top; y < top + ps; ++y)
        for (int x = left; x < left + ps; ++x) img.channel(ch).at(x, y) = tex.channel(ch).at(x, y);
  }
  return img;
}

TEST(ColorPipeline, TooFewUsableCellsSkipAlignment) {
  struct Case {
    Image3 src, ref;
    std::string note;  // empty: alignment ran
  };
  const Image3 tiny = colour_texture(16, 16, 6);
  Image3 grey(64, 64);
  for (int c = 0; c < 3; ++c) std::fill(grey.channel(c).samples.begin(), grey.channel(c).samples.end(), 77.0f);
  const Image3 cells24 = source_with_textured_cells(kSide, 24), cells25 = source_with_textured_cells(kSide, 25);
  const Case cases[] = {
      {tiny, testing::shifted(tiny, 1, 0), "网格变形：可匹配的格子太少(0/100)，跳过"},
      {grey, colour_texture(64, 64, 7), "网格变形：可匹配的格子太少(0/100)，跳过"},
      {cells24, testing::shifted(cells24, 2, 1), "网格变形：可匹配的格子太少(24/100)，跳过"},
      {cells25, testing::shifted(cells25, 2, 1), ""},
  };
  for (const Case& c : cases) {
    auto r = run_color_pipeline(c.src, c.ref, align_only());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->notes.size(), 1u);
    if (c.note.empty()) {
      EXPECT_THAT(r->notes[0], HasSubstr("可用格 25/100"));
    } else {
      EXPECT_EQ(r->notes[0], c.note);
      EXPECT_TRUE(testing::same_pixels(r->result, c.src)) << "a skipped alignment changed the source";
    }
  }
}

TEST(ColorPipeline, AspectOffsetDecidesWhatMayCompareByPosition) {
  const Image3 src = colour_texture(64, 48, 8);
  const Image3 ref = testing::offset(src, 5.0f);
  const std::string skip_align = "跳过对齐 · 两张图长宽比差 3.0%，参考图已被拉伸，不是可信基准";
  struct Case {
    double aspect;
    ColorMethod method;
    std::vector<std::string> notes_after_align;  // the colour notes that must follow; first is the align note
    bool stretched;
  };
  const Case cases[] = {
      {1.03, ColorMethod::Global, {"全分辨率校色(MKL)"}, false},
      {0.0, ColorMethod::Global, {"全分辨率校色(MKL)"}, false},
      {-2.0, ColorMethod::Precise, {"全分辨率校色(低频替换·引导滤波)"}, false},
      {1.0301, ColorMethod::Hybrid, {"跳过校色 · 长宽比差 3.0%，位置对不上（混合判据按位置判内容有没有变）"}, true},
      {1.0301, ColorMethod::Precise, {"跳过校色 · 长宽比差 3.0%，位置对不上（精准校色按位置判内容有没有变）"}, true},
      {1.0301, ColorMethod::Global, {"比例对不上，已改用整体校色（它不看位置，对拉伸免疫）", "全分辨率校色(MKL)"}, true},
  };
  for (const Case& c : cases) {
    PipelineOptions o;
    o.aspect_off = c.aspect;
    o.method = c.method;
    auto r = run_color_pipeline(src, ref, o);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->notes.size(), 1 + c.notes_after_align.size()) << c.aspect;
    if (c.stretched) EXPECT_EQ(r->notes[0], skip_align);
    else EXPECT_THAT(r->notes[0], HasSubstr("网格变形"));
    for (std::size_t i = 0; i < c.notes_after_align.size(); ++i) EXPECT_EQ(r->notes[1 + i], c.notes_after_align[i]);
    ASSERT_TRUE(r->base);
    if (c.stretched && c.method != ColorMethod::Global) {
      EXPECT_TRUE(testing::same_pixels(r->result, src));
    }
  }
}

TEST(ColorPipeline, BaseIsTheSourceBeforeColourAndColourOffLeavesIt) {
  const Image3 src = colour_texture(96, 80, 9);
  const Image3 ref = testing::offset(testing::shifted(src, 2, 0), 8.0f);
  {
    PipelineOptions o;
    o.align = false;
    auto r = run_color_pipeline(src, ref, o);
    ASSERT_TRUE(r && r->base);
    EXPECT_TRUE(testing::same_pixels(*r->base, src));
    EXPECT_EQ(r->notes.back(), "校色(混合判据)");
    EXPECT_EQ(r->notes.size(), 4u) << "no alignment note without alignment";
  }
  {
    PipelineOptions o;
    o.align_off = true;
    o.color = false;
    auto r = run_color_pipeline(src, ref, o);
    ASSERT_TRUE(r && r->base);
    EXPECT_TRUE(r->notes.empty());
    EXPECT_TRUE(testing::same_pixels(r->result, src));
    EXPECT_TRUE(testing::same_pixels(*r->base, src));
  }
  {
    PipelineOptions o;
    o.color = false;
    auto r = run_color_pipeline(src, ref, o);
    ASSERT_TRUE(r && r->base);
    ASSERT_EQ(r->notes.size(), 1u);
    EXPECT_TRUE(testing::same_pixels(r->result, *r->base)) << "colour off must leave the aligned source";
    EXPECT_FALSE(testing::same_pixels(r->result, src));
  }
}

// End to end on a synthetic pair with a known answer: a shifted, colour-offset
// reference with one replaced patch. The error against the ground truth is
// reported so regressions show as numbers, not just a failure.
TEST(ColorPipeline, ShiftOffsetAndReplacedPatchEndToEnd) {
  const int n = kSide;
  const auto crops = testing::shifted_crops(n, n, 3, -2, 10);
  const Image3& src = crops.src;
  const Image3 truth = testing::offset(crops.ref, 10.0f);  // what a perfect match gives
  Image3 ref = truth;
  const Image3 other = colour_texture(n, n, 11, 40.0f, 220.0f);
  const int x0 = n / 8, y0 = n / 2, x1 = n / 8 + n / 3, y1 = n / 2 + n / 3;
  for (int c = 0; c < 3; ++c)
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) ref.channel(c).at(x, y) = other.channel(c).at(x, y);
  auto r = run_color_pipeline(src, ref, {});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->notes.size(), 5u);
  EXPECT_THAT(r->notes[0], HasSubstr("平均 3.61px"));
  const double err = testing::mean_abs_diff(r->result, truth, n / 2 + 8, 8, n - 8, n / 2 - 8);
  const double kept = testing::mean_abs_diff(r->result, *r->base, x0 + 12, y0 + 12, x1 - 12, y1 - 12);
  const double moved = testing::mean_abs_diff(ref, *r->base, x0 + 12, y0 + 12, x1 - 12, y1 - 12);
  RecordProperty("mean_abs_error_outside_patch", std::to_string(err));
  RecordProperty("mean_abs_change_inside_patch", std::to_string(kept));
  EXPECT_LT(err, 1.5) << "corrected region is off the ground truth";
  EXPECT_LT(kept, 0.2 * moved) << "replaced region took the document's colours";
}

// The command hands the reference over as the RGBA bytes it arrived in, read one channel at a
// time; every method must give the very result it gives on the same reference as planes.
TEST(ColorPipeline, ReferenceReadFromItsBytesGivesTheSameResultAsItsPlanes) {
  const int n = kSide;
  const auto crops = testing::shifted_crops(n, n, 3, -2, 12);
  const Image3 ref = testing::offset(crops.ref, 7.0f);
  const std::vector<std::uint8_t> bytes = image3_to_rgba(ref);
  // The byte form is exact only for whole values, which every reference the command gets has.
  const Image3 whole = rgb8_to_image3(image3_to_rgb8(ref), n, n);
  for (ColorMethod m : {ColorMethod::Hybrid, ColorMethod::Precise, ColorMethod::Global}) {
    PipelineOptions o;
    o.method = m;
    auto planes = run_color_pipeline(crops.src, whole, o);
    auto from_bytes = run_color_pipeline(crops.src, ReferenceImage(n, n, bytes), o);
    ASSERT_TRUE(planes && from_bytes);
    EXPECT_EQ(planes->notes, from_bytes->notes) << static_cast<int>(m);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(planes->result.channel(c).samples, from_bytes->result.channel(c).samples) << static_cast<int>(m);
      EXPECT_EQ(planes->base->channel(c).samples, from_bytes->base->channel(c).samples) << static_cast<int>(m);
    }
  }
}

// A job hands over its source as the RGBA bytes it arrived in, and the hybrid method warps a
// band of the aligned source from them wherever it reads it: reply pixels, base and notes are
// those the planes' pipeline gives, for every method and for the paths that skip colour. The
// reference is the source moved by a shift that changes across the image, so the grid's shifts
// are fractional and the warp is not a copy; sizes: the smallest accepted, odd ones, heights at
// and past the sweeps' bands and past the made rows' ring.
struct BytesCase {
  int w, h;
};
class SourceAsBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(SourceAsBytes, GivesThePlanesPipelinesBytes) {
  const auto [w, h] = GetParam();
  const Image3 src = colour_texture(w, h, 5);
  Image3 ref(w, h);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int sx = std::clamp(static_cast<int>(std::lround(x - 2.0 - 0.01 * y)), 0, w - 1);
        const int sy = std::clamp(static_cast<int>(std::lround(y + 1.0 - 0.008 * x)), 0, h - 1);
        ref.channel(c).at(x, y) = std::min(src.channel(c).at(sx, sy) + 6.0f, 255.0f);
      }
  // The source's alpha is not 255: both forms give it back opaque.
  std::vector<std::uint8_t> src_rgba = image3_to_rgba(src);
  for (std::size_t i = 3; i < src_rgba.size(); i += 4) src_rgba[i] = static_cast<std::uint8_t>(i % 251);
  const std::vector<std::uint8_t> ref_rgba = image3_to_rgba(ref);
  const ReferenceImage reference(w, h, ref_rgba);
  if (w >= 200) {
    Image3 probe = src;
    std::vector<std::string> notes;
    const GridAlignment a = align_to_reference(probe, reference, notes);
    ASSERT_TRUE(a.applied) << notes[0];
    bool fractional = false;
    for (float v : a.dx.samples) fractional = fractional || v != std::floor(v);
    ASSERT_TRUE(fractional) << "the warp would copy whole pixels";
  }
  struct Variant {
    const char* name;
    PipelineOptions o;
  };
  std::vector<Variant> variants;
  for (ColorMethod m : {ColorMethod::Hybrid, ColorMethod::Precise, ColorMethod::Global}) {
    PipelineOptions o;
    o.method = m;
    variants.push_back({"method", o});
  }
  {
    PipelineOptions o;
    o.want_base = false;
    variants.push_back({"no base", o});
    o = PipelineOptions();
    o.color = false;
    variants.push_back({"colour off", o});
    o = PipelineOptions();
    o.aspect_off = 1.2;
    variants.push_back({"stretched", o});
    o = PipelineOptions();
    o.align_off = true;
    variants.push_back({"align off", o});
  }
  for (const Variant& v : variants) {
    const std::string what = std::string(v.name) + " " + std::to_string(static_cast<int>(v.o.method)) + " at " +
                             std::to_string(w) + "x" + std::to_string(h);
    PipelineOptions planes_options = v.o;
    planes_options.base_as_rgba = true;
    auto planes = run_color_pipeline(*rgba_to_image3(w, h, src_rgba), reference, planes_options);
    auto bytes = run_color_pipeline_rgba(w, h, src_rgba, reference, v.o);
    ASSERT_TRUE(planes) << planes.error();
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->notes, planes->notes) << what;
    EXPECT_EQ(bytes->result, image3_to_rgba(planes->result)) << what;
    EXPECT_EQ(bytes->base, planes->base_rgba) << what;
    EXPECT_EQ(bytes->base.size(), v.o.want_base ? src_rgba.size() : 0u) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SourceAsBytes,
                         ::testing::Values(BytesCase{16, 16}, BytesCase{17, 23}, BytesCase{64, 65}, BytesCase{40, 333},
                                           BytesCase{256, 256}, BytesCase{257, 199}, BytesCase{300, 129}));

TEST(ColorPipeline, SourceBytesOfTheWrongCountAreRefusedAsPlanesWouldBe) {
  const std::vector<std::uint8_t> ref(32 * 32 * 4, 100), src(32 * 32 * 4 - 4, 100);
  auto r = run_color_pipeline_rgba(32, 32, src, ReferenceImage(32, 32, ref), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), rgba_to_image3(32, 32, src).error());
}

}  // namespace
}  // namespace k4::color
