#include <atomic>
#include <bit>
#include <cmath>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guided.h"
#include "hybrid.h"
#include "pipeline_images.h"

namespace k4::color {
namespace {

using ::testing::HasSubstr;
using testing::colour_texture;
using testing::offset;

// Large enough that the weight blurs leave a replaced block a core of its own;
// the AddressSanitizer build runs the same size.
constexpr int kW = 160, kH = 128;

TEST(HybridSizes, FollowTheShortEdge) {
  struct Case {
    std::size_t w, h, k1, k2, kc, k3, r;
  };
  const Case cases[] = {
      {16, 16, 2, 5, 13, 5, 4},
      {1024, 1536, 5, 17, 23, 25, 64},
      {4096, 4096, 20, 65, 93, 103, 256},
      {30000, 20000, 60, 313, 445, 501, 1250},
  };
  for (const Case& c : cases) {
    const HybridSizes s = hybrid_sizes(c.w, c.h);
    EXPECT_EQ(s.k1, c.k1) << c.w;
    EXPECT_EQ(s.k2, c.k2) << c.w;
    EXPECT_EQ(s.kc, c.kc) << c.w;
    EXPECT_EQ(s.k3, c.k3) << c.w;
    EXPECT_EQ(s.r, c.r) << c.w;
  }
}

TEST(Percentile, SelectionAgreesWithNthElement) {
  std::mt19937 rng(7);
  std::vector<std::vector<float>> runs;
  runs.push_back({});
  runs.push_back({4.5f});
  runs.push_back({-0.0f, 0.0f, -0.0f, 3.0f});
  std::vector<float> ties(100001);
  for (float& v : ties) v = static_cast<float>(rng() % 17);  // heavy ties
  runs.push_back(ties);
  std::vector<float> mixed(70000);
  std::normal_distribution<float> nd(0.0f, 50.0f);
  for (float& v : mixed) v = nd(rng);  // negatives and positives
  runs.push_back(mixed);
  for (const auto& r : runs)
    for (double p : {0.0, 50.0, 70.0, 100.0}) {
      const double got = percentile(r, p), want = percentile_reference(r, p);
      EXPECT_EQ(got, want) << "n=" << r.size() << " p=" << p;
      EXPECT_FALSE(std::signbit(got) && got == 0.0) << "a -0 rank would print as -0.0";
    }
}

// The colour-offset pairs of the method: +10 stays within the full-weight
// ramp and is carried over; +40 lies beyond it and is refused everywhere.
TEST(MatchHybrid, ColourOffsetsAreCarriedOrRefusedByTheColourCriterion) {
  const Image3 src = colour_texture(kW, kH, 1);
  struct Case {
    float offset;
    const char* colour_share;
    double expected_shift;
  };
  for (const Case c : {Case{0.0f, "占 0.0%", 0.0}, Case{10.0f, "占 0.0%", 10.0}, Case{40.0f, "占 100.0%", 0.0}}) {
    std::vector<std::string> notes;
    const Image3 out = match_hybrid(src, offset(src, c.offset), notes);
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_THAT(notes[0], HasSubstr("①颜色判据 · 低频色差中位 " + std::to_string(static_cast<int>(c.offset)) + ".0"));
    EXPECT_THAT(notes[0], HasSubstr(c.colour_share)) << notes[0];
    EXPECT_THAT(notes[1], HasSubstr("②结构判据 · 判'内容变了'占 "));
    EXPECT_THAT(notes[2], HasSubstr("③混合判据 · 判'内容变了'占 "));
    EXPECT_EQ(notes[3], "校色(混合判据)");
    if (c.expected_shift == 0.0) {
      EXPECT_TRUE(testing::same_pixels(out, src)) << "offset " << c.offset;
    } else {
      const double mean = testing::mean_diff(out, src, 8, 8, kW - 8, kH - 8);
      EXPECT_NEAR(mean, c.expected_shift, 0.5) << notes[2];
      EXPECT_LT(testing::max_abs_diff(out, offset(src, c.offset), 8, 8, kW - 8, kH - 8), 2.5);
    }
  }
}

TEST(MatchHybrid, ReplacedRegionKeepsItsGeneratedColours) {
  // The reference is the source 10 brighter, except a block where the document
  // shows other content: there the method must not carry colour over.
  const Image3 src = colour_texture(kW, kH, 2);
  Image3 ref = offset(src, 10.0f);
  const Image3 other = colour_texture(kW, kH, 9, 30.0f, 210.0f);
  const int x0 = kW / 2, y0 = kH / 4, x1 = kW - 4, y1 = 3 * kH / 4;
  for (int c = 0; c < 3; ++c)
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) ref.channel(c).at(x, y) = other.channel(c).at(x, y);
  std::vector<std::string> notes, ignored;
  const Image3 out = match_hybrid(src, ref, notes);
  // What a correction by position alone (the precise method) would change there.
  const Image3 full = match_precise(src, ref, ignored);
  const int m = kW / 12;
  const double outside = testing::mean_diff(out, src, 4, 4, x0 - 2 * m, kH - 4);
  const double inside = testing::mean_abs_diff(out, src, x0 + m, y0 + m, x1 - m, y1 - m);
  const double unguarded = testing::mean_abs_diff(full, src, x0 + m, y0 + m, x1 - m, y1 - m);
  EXPECT_NEAR(outside, 10.0, 1.0) << notes[2];
  EXPECT_GT(unguarded, 8.0);
  EXPECT_LT(inside, 0.2 * unguarded) << notes[2] << ": " << inside << " of " << unguarded;
}

TEST(MatchHybrid, FailedFlowReturnsTheSourceUnchanged) {
  const Image3 src = colour_texture(11, 11, 3);
  std::vector<std::string> notes{"earlier"};
  const Image3 out = match_hybrid(src, offset(src, 10.0f), notes);
  EXPECT_TRUE(testing::same_pixels(out, src));
  EXPECT_THAT(notes, ::testing::ElementsAre("earlier", "光流失败，跳过校色（混合判据要看位置，没有它就没有内容保护）"));
}

// The streamed detail energy frees each high-pass channel as its luma is gathered; its values
// must stay those of the whole high-pass image's, at the filter sizes of small and odd images.
TEST(DetailEnergy, GatheredChannelByChannelEqualsTheWholeImagesLuma) {
  struct Case {
    int w, h;
    std::size_t k1, k3;
  };
  for (const Case c : {Case{127, 61, 2, 5}, Case{33, 200, 3, 7}, Case{16, 16, 2, 5}, Case{160, 128, 6, 9}}) {
    Image3 smooth = colour_texture(c.w, c.h, static_cast<std::uint32_t>(c.w + c.h));
    const Plane want = detail_energy(high_pass(smooth, c.k1), c.k3);
    // From the smoothed image's bytes (its values are whole numbers) the same.
    const std::vector<std::uint8_t> rgb = image3_to_rgb8(smooth);
    const Plane from_bytes =
        detail_energy_of_smoothed(PixelBytes{rgb.data(), std::size_t(c.w), std::size_t(c.h), 3}, c.k1, c.k3);
    EXPECT_EQ(from_bytes.samples, want.samples) << c.w << "x" << c.h;
    const Plane got = detail_energy_of_smoothed(std::move(smooth), c.k1, c.k3);
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got.samples[i]), std::bit_cast<std::uint32_t>(want.samples[i]))
          << c.w << "x" << c.h << " sample " << i;
  }
}

// The method as it runs, its filters swept down the rows with rings, against its plain form
// over whole planes: the same bytes and notes, with the reference as planes and as the RGBA
// bytes a job reads, and with the source kept as planes and made a few rows at a time where it
// is read (held in a ring as far back as a sweep reads). Sizes: the smallest pair (its flow
// fails), odd ones, heights at and past the sweeps' bands (32 and 64 rows) and past the made
// rows' ring (the guided radius twice plus about three bands), and a replaced block so that
// every weight varies.
struct HybridCase {
  int w, h;
};
class HybridAgreesWithPlainForm : public ::testing::TestWithParam<HybridCase> {};

TEST_P(HybridAgreesWithPlainForm, ByteForByte) {
  const auto [w, h] = GetParam();
  const Image3 src = colour_texture(w, h, 4);
  Image3 ref = testing::shifted(offset(src, 6.0f), 1, -1);
  const Image3 other = colour_texture(w, h, 11, 30.0f, 210.0f);
  for (int c = 0; c < 3; ++c)
    for (int y = h / 3; y < 2 * h / 3; ++y)
      for (int x = w / 2; x < w; ++x) ref.channel(c).at(x, y) = other.channel(c).at(x, y);
  const std::vector<std::uint8_t> rgba = image3_to_rgba(ref);
  std::vector<std::string> want_notes;
  const Image3 want = match_hybrid_reference(src, ReferenceImage(ref), want_notes);
  for (const bool as_bytes : {false, true}) {
    std::vector<std::string> notes;
    const Image3 got = as_bytes ? match_hybrid(src, ReferenceImage(w, h, rgba), notes)
                                : match_hybrid(src, ReferenceImage(ref), notes);
    EXPECT_EQ(notes, want_notes) << w << "x" << h;
    for (int c = 0; c < 3; ++c)
      ASSERT_EQ(got.channel(c).samples, want.channel(c).samples) << w << "x" << h << " channel " << c;
  }
  // Made rows: each call counted, so a ring that lets a row go too early (made twice) or a
  // sweep that reads past what it prepared would show beside the values.
  std::atomic<std::size_t> rows_made{0};
  MadeRows made{static_cast<std::size_t>(w), static_cast<std::size_t>(h),
                [&](std::size_t y0, std::size_t y1, float* r, float* g, float* b) {
                  rows_made += y1 - y0;
                  for (std::size_t y = y0; y < y1; ++y) {
                    const std::size_t o = (y - y0) * static_cast<std::size_t>(w);
                    std::copy_n(src.r.row(y), w, r + o);
                    std::copy_n(src.g.row(y), w, g + o);
                    std::copy_n(src.b.row(y), w, b + o);
                  }
                }};
  for (const bool as_bytes : {false, true}) {
    std::vector<std::string> notes;
    Image3 got(w, h);
    bool before = false, early = false;
    rows_made = 0;
    const bool corrected = match_hybrid_rows(
        made, as_bytes ? ReferenceImage(w, h, rgba) : ReferenceImage(ref), notes,
        [&](std::size_t y, const float* r, const float* g, const float* b) {
          early = early || !before;
          std::copy_n(r, w, got.r.row(y));
          std::copy_n(g, w, got.g.row(y));
          std::copy_n(b, w, got.b.row(y));
        },
        [&] { before = true; });
    EXPECT_EQ(notes, want_notes) << w << "x" << h;
    EXPECT_FALSE(early) << "a corrected row came before the hook that makes room for it";
    // The luma for the flow; then the bytes of the bilateral input and each of the two sweeps
    // make every row once.
    EXPECT_EQ(rows_made.load(), (corrected ? 4u : 1u) * static_cast<std::size_t>(h)) << w << "x" << h;
    if (!corrected) {
      EXPECT_EQ(want.r.samples, src.r.samples) << "the plain form corrected what the made rows did not";
      continue;
    }
    for (int c = 0; c < 3; ++c)
      ASSERT_EQ(got.channel(c).samples, want.channel(c).samples) << w << "x" << h << " made rows, channel " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, HybridAgreesWithPlainForm,
                         ::testing::Values(HybridCase{1, 1}, HybridCase{16, 16}, HybridCase{17, 23},
                                           HybridCase{64, 32}, HybridCase{64, 65}, HybridCase{127, 61},
                                           HybridCase{96, 129}, HybridCase{33, 300}, HybridCase{200, 150},
                                           HybridCase{40, 333}));

}  // namespace
}  // namespace k4::color
