/*
 * Checks shrinking, bilinear resizing and remapping of planes in three ways: tiny inputs whose
 * results can be worked out by hand, larger seeded ones against OpenCV within a tolerance, and the
 * faster forms against a plain loop, byte for byte or bit for bit. The first kind fixes the rules
 * for rounding, edges and non-finite coordinates, the second shows that the plain rule is the
 * usual one, and the third ties each fast form to that rule. A VectorPath argument picks the form
 * where a function offers several. Tests share no state, so each can run alone.
 */
#include <bit>
#include <cstring>
#include <limits>
#include <cmath>
#include <random>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "remap.h"
#include "resize.h"
#include "test_images.h"

namespace k4::color {
namespace {

using testing::random_plane;
using testing::to_gray;
using testing::to_mat;
using testing::to_plane;

// The copy does no size check: v must hold at most w * h values, row by row, or it writes past the
// end of g.bytes.
Gray8 gray(std::size_t w, std::size_t h, std::vector<std::uint8_t> v) {
  Gray8 g(w, h);
  std::copy(v.begin(), v.end(), g.bytes.begin());
  return g;
}

// A factor of exactly 2 both ways computes (sum + 2) >> 2. The first block sums to 2 and gives 4
// >> 2 = 1, where rounding 0.5 to even would give 0; this is what separates the rule from the one
// for other factors.
TEST(ResizeArea, HalvingRoundsHalvesUp) {
  // Blocks (0,1,1,0) -> 1, (0,0,0,1) -> 0, (0,0,1,1) -> 1, (3,3,3,3) -> 3.
  const Gray8 g = gray(4, 4, {0, 1, 0, 0,  //
                              1, 0, 0, 1,  //
                              0, 0, 3, 3,  //
                              1, 1, 3, 3});
  EXPECT_THAT(resize_area(g, 2, 2).bytes, ::testing::ElementsAre(1, 0, 1, 3));
}

// Only the 2 x 2 case rounds halves up. The sums 1 and 5 tell the rules apart, as halves up would
// give 1 and 3 here; the sum 3 gives 2 under both.
TEST(ResizeArea, OtherIntegralFactorsRoundHalvesToEven) {
  // Factor 2 x 1: sum 1 -> 0.5 -> 0, sum 3 -> 1.5 -> 2, sum 5 -> 2.5 -> 2.
  EXPECT_THAT(resize_area(gray(6, 1, {0, 1, 1, 2, 2, 3}), 3, 1).bytes, ::testing::ElementsAre(0, 2, 2));
  Gray8 g6(6, 6);
  // The largest value is 35 * 7 = 245, so the ramp never wraps in a byte.
  for (std::size_t i = 0; i < 36; ++i) g6.bytes[i] = static_cast<std::uint8_t>(i * 7);
  const Gray8 r = resize_area(g6, 2, 2);
  for (std::size_t by = 0; by < 2; ++by)
    for (std::size_t bx = 0; bx < 2; ++bx) {
      int s = 0;
      for (std::size_t y = 0; y < 3; ++y)
        for (std::size_t x = 0; x < 3; ++x) s += g6.at(bx * 3 + x, by * 3 + y);
      // On a linear ramp each 3 x 3 mean is the block's centre value: the first block sums to 441,
      // and 441 / 9 = 49 = 7 * 7. The test therefore pins which nine pixels make up a block, not
      // how ties round.
      EXPECT_EQ(r.at(bx, by), static_cast<int>(std::nearbyint(s / 9.0f)));
    }
}

TEST(ResizeArea, SameSizeIsACopy) {
  const Gray8 g = to_gray(testing::texture(13, 7, 1));
  EXPECT_EQ(resize_area(g, 13, 7).bytes, g.bytes);
}

// The scale is 2.5, so column 2 lies half in each output. With these values out0 = 4 + 8 + 20 = 32
// and out1 = 20 + 16 + 20 = 56.
TEST(ResizeArea, FractionalScaleSharesTheMiddleColumn) {
  // 5 -> 2: out0 = 0.4 c0 + 0.4 c1 + 0.2 c2, out1 = 0.2 c2 + 0.4 c3 + 0.4 c4.
  const Gray8 r = resize_area(gray(5, 1, {10, 20, 100, 40, 50}), 2, 1);
  EXPECT_THAT(r.bytes, ::testing::ElementsAre(32, 56));
}

class ResizeAreaOracle : public ::testing::TestWithParam<std::array<int, 4>> {};
TEST_P(ResizeAreaOracle, AgreesWithOpenCvInterArea) {
  const auto [sw, sh, dw, dh] = GetParam();
  const cv::Mat m = testing::texture(sw, sh, 5);
  cv::Mat ref;
  cv::resize(m, ref, cv::Size(dw, dh), 0, 0, cv::INTER_AREA);
  const Gray8 ours = resize_area(to_gray(m), dw, dh);
  // Keeps the largest difference of the whole image. One grey level is allowed because two float
  // sums may fall on either side of a rounding boundary; a wrong weight or a shifted column shows
  // as more on textured content.
  int worst = 0;
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x) worst = std::max(worst, std::abs(ours.at(x, y) - ref.at<std::uint8_t>(y, x)));
  EXPECT_LE(worst, 1);
}
// The sizes cover exact halving (128x64 to 64x32), another whole factor (90x60 to 30x20, by 3) and
// fractional factors such as 127 / 63, each of which has its own rounding or weights.
INSTANTIATE_TEST_SUITE_P(Sizes, ResizeAreaOracle,
                         ::testing::Values(std::array{128, 64, 64, 32}, std::array{127, 61, 63, 30},
                                           std::array{101, 77, 50, 38}, std::array{127, 61, 42, 20},
                                           std::array{90, 60, 30, 20}, std::array{9, 9, 4, 4}));

// The AVX2 form of fractional shrinking against the plain table loop: every byte, for
// pyramid-like factors just over 2, others up to the four-tap limit and past it (the form
// steps aside), tiny and thin images, widths that leave a plain tail.
TEST(ResizeArea, VectorFormGivesThePlainLoopsBytes) {
  // The factors of the two axes are independent: 250x250 to 249x125 shrinks by about 1.004 across
  // and exactly 2 down, and 3x17 to 1x8 leaves a single output column.
  for (auto [sw, sh, dw, dh] : {std::array{1025, 517, 512, 258}, std::array{4097, 9, 2048, 4}, std::array{101, 77, 50, 38},
                                std::array{127, 61, 42, 20}, std::array{300, 200, 110, 90}, std::array{333, 100, 100, 30},
                                std::array{9, 9, 4, 4}, std::array{17, 3, 8, 1}, std::array{3, 17, 1, 8},
                                std::array{250, 250, 249, 125}}) {
    const Gray8 g = to_gray(testing::texture(sw, sh, 17));
    const Gray8 plain = resize_area(g, dw, dh, VectorPath::Plain);
    for (VectorPath path : {VectorPath::Auto, VectorPath::Avx2}) {
      const Gray8 fast = resize_area(g, dw, dh, path);
      ASSERT_EQ(fast.bytes.size(), plain.bytes.size());
      for (std::size_t i = 0; i < fast.bytes.size(); ++i)
        ASSERT_EQ(fast.bytes[i], plain.bytes[i]) << sw << "x" << sh << " to " << dw << "x" << dh << " byte " << i;
    }
  }
}

TEST(ResizeBilinear, CentresAlignedAndEdgesHeld) {
  // With centres aligned, output x reads source (x + 0.5) * 2 / 4 - 0.5, that is -0.25, 0.25, 0.75
  // and 1.25. The outer two fall outside the source centres and hold the edge values 0 and 10; the
  // inner two blend to 2.5 and 7.5.
  const Plane p = plane_from_vec(2, 1, std::vector<float>{0, 10});
  EXPECT_THAT(resize_bilinear(p, 4, 1).samples, ::testing::ElementsAre(0.0f, 2.5f, 7.5f, 10.0f));
  const Plane q = random_plane(17, 9, 3);
  EXPECT_EQ(resize_bilinear(q, 17, 9).samples, q.samples);
  EXPECT_THAT(resize_bilinear(Plane(1, 1, 4.5f), 7, 3).samples, ::testing::Each(4.5f));
}

class ResizeBilinearOracle : public ::testing::TestWithParam<std::array<int, 4>> {};
TEST_P(ResizeBilinearOracle, AgreesWithOpenCvInterLinear) {
  const auto [sw, sh, dw, dh] = GetParam();
  const Plane p = random_plane(sw, sh, 6);
  cv::Mat ref;
  cv::resize(to_mat(p), ref, cv::Size(dw, dh), 0, 0, cv::INTER_LINEAR);
  const Plane ours = resize_bilinear(p, dw, dh);
  const Plane theirs = to_plane(ref);
  for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours.samples[i], theirs.samples[i], 2e-3f) << i;
}
INSTANTIATE_TEST_SUITE_P(Sizes, ResizeBilinearOracle,
                         ::testing::Values(std::array{61, 37, 127, 61}, std::array{64, 32, 128, 64},
                                           std::array{127, 61, 50, 38}, std::array{10, 10, 10, 3}));

// The stripe form (and its AVX2 build where the processor has it) against the plain
// whole-image loop: every sample bit for bit, doubling sizes included, odd and tiny ones too.
class ResizeBilinearStripes : public ::testing::TestWithParam<std::array<int, 4>> {};
TEST_P(ResizeBilinearStripes, MatchThePlainLoopExactly) {
  const auto [sw, sh, dw, dh] = GetParam();
  Plane p = random_plane(sw, sh, 11, -300.0f, 300.0f);
  // An infinite sample makes some blends NaN (infinity times a zero weight), so the forms must
  // agree on those too. NaN never equals itself, which is why the samples are compared with memcmp
  // rather than ==. The 1x1 source has no fourth sample.
  if (p.size() > 3) p.samples[3] = std::numeric_limits<float>::infinity();
  const Plane fast = resize_bilinear(p, dw, dh), plain = resize_bilinear_reference(p, dw, dh);
  ASSERT_EQ(fast.size(), plain.size());
  for (std::size_t i = 0; i < fast.size(); ++i)
    ASSERT_TRUE(std::memcmp(&fast.samples[i], &plain.samples[i], sizeof(float)) == 0)
        << "sample " << i << ": " << fast.samples[i] << " vs " << plain.samples[i];
  // Made a band of rows at a time (bands of 1, 7 and all rows), the same rows.
  for (const int band : {1, 7, dh}) {
    // One plane serves all bands, so the function has to set its height on every call. For 600
    // rows in bands of 7 the last call covers rows 595 to 600 and must leave 5 rows, not 7.
    Plane rows;
    for (int y0 = 0; y0 < dh; y0 += band) {
      const int y1 = std::min(dh, y0 + band);
      resize_bilinear_rows(p, dw, dh, y0, y1, rows);
      ASSERT_EQ(rows.height, static_cast<std::size_t>(y1 - y0));
      // A single memcmp spans the whole band, which relies on the rows of a plane lying one after
      // another without padding.
      ASSERT_EQ(std::memcmp(rows.samples.data(), plain.row(y0), rows.size() * sizeof(float)), 0)
          << "rows " << y0 << " to " << y1;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Sizes, ResizeBilinearStripes,
                         ::testing::Values(std::array{512, 300, 1024, 600}, std::array{61, 37, 122, 74},
                                           std::array{1, 1, 2, 2}, std::array{2, 5, 4, 9}, std::array{10, 10, 333, 517},
                                           std::array{127, 61, 50, 38}, std::array{300, 1, 600, 1}));

// The factor is applied after the blend, in float, exactly as a second pass over the result.
TEST(ResizeBilinear, FactorEqualsMultiplyingTheResultAfterwards) {
  for (auto [sw, sh, dw, dh] : {std::array{61, 37, 122, 74}, std::array{127, 61, 50, 38}, std::array{9, 9, 1000, 3}})
    for (float factor : {2.0f, 8.0f, 0.3f}) {
      const Plane p = random_plane(sw, sh, 13, -300.0f, 300.0f);
      Plane expected = resize_bilinear(p, dw, dh);
      // Multiplying by 2 or 8 only changes the exponent, but 0.3 rounds. Folding the factor into
      // the weights or the source would round at another point and change the last bits, so 0.3 is
      // the factor that holds the order of operations in place.
      for (float& v : expected.samples) v *= factor;
      const Plane got = resize_bilinear(p, dw, dh, factor);
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(std::memcmp(&got.samples[i], &expected.samples[i], sizeof(float)) == 0)
            << sw << "x" << sh << " factor " << factor << " sample " << i;
    }
}

// Makes a map of one row with one entry per output sample, so a test can list its coordinates
// directly.
Plane maps_row(std::vector<float> v) { return plane_from_vec(v.size(), 1, v); }

TEST(Remap, IdentityReturnsSourceExactly) {
  const Plane s = random_plane(127, 61, 1);
  Plane mx(127, 61), my(127, 61);
  for (std::size_t y = 0; y < 61; ++y)
    for (std::size_t x = 0; x < 127; ++x) {
      // Whole coordinates leave a zero fraction, so no blending may touch the samples and exact
      // equality can be asked for.
      mx.at(x, y) = static_cast<float>(x);
      my.at(x, y) = static_cast<float>(y);
    }
  EXPECT_EQ(remap_flow(s, mx, my).samples, s.samples);
}

struct RemapCase {
  float x;
  float expected;
};
class RemapTable : public ::testing::TestWithParam<RemapCase> {};
// Coordinates snap to the nearest 1/32 before blending. 1.51 * 32 = 48.32 becomes 48, the same as
// 1.5, and gives 15; 1.52 * 32 = 48.64 becomes 49, so the fraction is 17/32 and the result 10 + 10
// * 0.53125 = 15.3125. Huge finite values such as 3e30 clamp to the edge sample, while NaN and
// infinities give 0.
TEST_P(RemapTable, QuantisesToThirtySecondsAndClampsToEdges) {
  // One row: 7, 10, 20, 30, 99.
  const Plane s = plane_from_vec(5, 1, std::vector<float>{7, 10, 20, 30, 99});
  const RemapCase c = GetParam();
  const Plane out = remap_flow(s, maps_row({c.x}), maps_row({0.0f}));
  if (std::isnan(c.expected)) return;
  EXPECT_FLOAT_EQ(out.samples[0], c.expected) << "X = " << c.x;
}
INSTANTIATE_TEST_SUITE_P(Table, RemapTable,
                         ::testing::Values(RemapCase{1.5f, 15.0f}, RemapCase{1.51f, 15.0f},
                                           RemapCase{1.52f, 15.3125f}, RemapCase{-3.7f, 7.0f},
                                           RemapCase{15.0f, 99.0f}, RemapCase{3.25f, 30 + 0.25f * 69},
                                           RemapCase{std::numeric_limits<float>::quiet_NaN(), 0.0f},
                                           RemapCase{std::numeric_limits<float>::infinity(), 0.0f},
                                           RemapCase{-std::numeric_limits<float>::infinity(), 0.0f},
                                           RemapCase{3e30f, 99.0f}, RemapCase{-3e30f, 7.0f}));

// The second sample has a bad x and the third a bad y: either one alone is enough to zero the
// output. The source is 5 everywhere, so a 0 can only come from this rule.
TEST(Remap, NonFiniteCoordinateZeroesOnlyItsOwnSample) {
  const Plane s(4, 4, 5.0f);
  const Plane out = remap_flow(s, maps_row({1.0f, std::nanf(""), 2.0f}), maps_row({1.0f, 1.0f, INFINITY}));
  EXPECT_THAT(out.samples, ::testing::ElementsAre(5.0f, 0.0f, 0.0f));
}

TEST(Remap, OutputSizeFollowsTheMaps) {
  const Plane s = random_plane(100, 100, 2);
  const Plane out = remap_flow(s, Plane(4, 2, 10.0f), Plane(4, 2, 20.0f));
  EXPECT_EQ(out.width, 4u);
  EXPECT_EQ(out.height, 2u);
  // Every map entry is (10, 20), so all eight outputs read that one source sample, x first.
  EXPECT_THAT(out.samples, ::testing::Each(s.at(10, 20)));
}

// Every vector form against the one-sample-at-a-time rule, over sources that are odd, one
// pixel wide or high or a single pixel, and maps that mostly stay inside (the paired reads)
// with runs leaving through every edge, past the fast limit and not finite (the clamped and
// exact paths), at widths that leave a tail after the groups of eight and four.
struct RemapAgreementCase {
  std::size_t sw, sh;  // source
  std::size_t mw, mh;  // maps and output
};
class RemapAgreement : public ::testing::TestWithParam<RemapAgreementCase> {};
TEST_P(RemapAgreement, EveryVectorPathGivesTheReferenceLoopsValues) {
  const RemapAgreementCase c = GetParam();
  const Plane s = random_plane(c.sw, c.sh, static_cast<std::uint32_t>(c.sw * 31 + c.sh));
  Plane mx(c.mw, c.mh), my(c.mw, c.mh);
  const float fw = static_cast<float>(c.sw), fh = static_cast<float>(c.sh);
  for (std::size_t y = 0; y < c.mh; ++y)
    for (std::size_t x = 0; x < c.mw; ++x) {
      // A smooth warp over the whole source, a little beyond each edge.
      const float u = (static_cast<float>(x) + 0.37f) / static_cast<float>(c.mw);
      const float v = (static_cast<float>(y) + 0.61f) / static_cast<float>(c.mh);
      // u runs within 0..1, so the first part spans -1 to fw + 1 and the sine adds up to 0.7 more
      // on either side.
      mx.at(x, y) = u * (fw + 2.0f) - 1.0f + 0.7f * std::sin(static_cast<float>(y) * 0.3f);
      my.at(x, y) = v * (fh + 2.0f) - 1.0f + 0.5f * std::cos(static_cast<float>(x) * 0.2f);
    }
  const std::size_t n = mx.size();
  // 1e9 * 32 is 3.2e10, more than a 32-bit integer holds, so this finite coordinate must be
  // clamped without passing through one. The entries with 0.015625 = 1/64 lie exactly between two
  // steps of 1/32, where forms that round ties differently would part.
  const float specials[][2] = {{1e9f, 2.0f},  {-1e12f, 1.0f}, {std::nanf(""), 0.0f}, {1.0f, INFINITY},
                               {-0.015625f, 0.0f},  // exactly half a step below zero
                               {fw - 1.0f + 0.015625f, fh - 1.0f}, {fw - 1.0f, fh - 1.0f}, {-3.0f, fh + 5.0f}};
  for (std::size_t k = 0; k < std::size(specials) && n > 0; ++k) {
    // Scatters the pairs over the maps so that they land in different places within a vector
    // group. On the map of 7 samples the last pair falls on index 3 again and replaces the first,
    // and every sample there ends up special.
    const std::size_t i = (k * 7919 + 3) % n;
    mx.samples[i] = specials[k][0];
    my.samples[i] = specials[k][1];
  }
  const Plane want = remap_flow_reference(s, mx, my);
  for (VectorPath path : {VectorPath::Auto, VectorPath::Avx2, VectorPath::Plain}) {
    const Plane got = remap_flow(s, mx, my, path);
    ASSERT_EQ(got.samples.size(), want.samples.size());
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got.samples[i]), std::bit_cast<std::uint32_t>(want.samples[i]))
          << c.sw << "x" << c.sh << " to " << c.mw << "x" << c.mh << " path " << static_cast<int>(path)
          << " sample " << i << ": " << got.samples[i] << " against " << want.samples[i];
  }

  // The same warp of an image held as interleaved bytes (RGBA and RGB8), its three channels
  // read per position: each channel's values are the reference loop's over its widened plane.
  std::mt19937 rng(static_cast<std::uint32_t>(c.sw * 7 + c.sh * 13));
  // The expected planes are built from the same draws, so the test does not depend on which bytes
  // the library's distribution produces.
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> rgba(c.sw * c.sh * 4), rgb(c.sw * c.sh * 3);
  Image3 widened(c.sw, c.sh);
  for (std::size_t i = 0; i < c.sw * c.sh; ++i)
    for (int ch = 0; ch < 4; ++ch) {
      const auto v = static_cast<std::uint8_t>(byte(rng));
      rgba[i * 4 + static_cast<std::size_t>(ch)] = v;
      // Alpha stays random in the RGBA buffer and goes nowhere else, so a form that mixes it into
      // a colour gives values the widened planes do not have.
      if (ch == 3) continue;
      rgb[i * 3 + static_cast<std::size_t>(ch)] = v;
      widened.channel(ch).samples[i] = v;
    }
  const Plane want_c[3] = {remap_flow_reference(widened.r, mx, my), remap_flow_reference(widened.g, mx, my),
                           remap_flow_reference(widened.b, mx, my)};
  // The RGB8 buffer ends with the blue byte of its last pixel, so reading four bytes there would
  // run past the end. PixelBytes is given raw pointers, so rgba and rgb must outlive the loop.
  for (const PixelBytes src : {PixelBytes{rgba.data(), c.sw, c.sh, 4}, PixelBytes{rgb.data(), c.sw, c.sh, 3}})
    for (VectorPath path : {VectorPath::Auto, VectorPath::Plain}) {
      // Holds three rows end to end, channel ch starting at ch * mw. They are overwritten for each
      // y, so the check has to follow each call.
      std::vector<float> out(3 * c.mw);
      for (std::size_t y = 0; y < c.mh; ++y) {
        remap_bytes_row(src, mx.row(y), my.row(y), c.mw, out.data(), out.data() + c.mw, out.data() + 2 * c.mw, path);
        for (int ch = 0; ch < 3; ++ch)
          for (std::size_t x = 0; x < c.mw; ++x)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(out[static_cast<std::size_t>(ch) * c.mw + x]),
                      std::bit_cast<std::uint32_t>(want_c[ch].at(x, y)))
                << c.sw << "x" << c.sh << " bytes of stride " << src.stride << " path " << static_cast<int>(path)
                << " channel " << ch << " at " << x << "," << y;
      }
    }
}
// The map widths leave different remainders: 133 is sixteen groups of eight, one of four and one
// sample, while 7 has no group of eight at all.
INSTANTIATE_TEST_SUITE_P(Sizes, RemapAgreement,
                         ::testing::Values(RemapAgreementCase{127, 61, 133, 71}, RemapAgreementCase{1, 1, 9, 3},
                                           RemapAgreementCase{1, 40, 17, 40}, RemapAgreementCase{40, 1, 40, 5},
                                           RemapAgreementCase{2, 2, 8, 8}, RemapAgreementCase{64, 64, 64, 64},
                                           RemapAgreementCase{255, 3, 255, 3}, RemapAgreementCase{9, 300, 7, 1},
                                           RemapAgreementCase{517, 129, 517, 129}));

// The flow may be its own output. That holds only while each input sample is read before its place
// is written and the outputs are not cleared first. In the first call mx and my start empty, so
// the function must also size them.
TEST(FlowToMaps, WrittenOverTheFlowsOwnPlanesGivesTheSameMaps) {
  const Plane ux = random_plane(37, 11, 21, -9.0f, 9.0f), uy = random_plane(37, 11, 22, -9.0f, 9.0f);
  Plane mx, my;
  flow_to_maps(ux, uy, mx, my);
  Plane ix = ux, iy = uy;
  flow_to_maps(ix, iy, ix, iy);
  EXPECT_EQ(ix.samples, mx.samples);
  EXPECT_EQ(iy.samples, my.samples);
}

TEST(Remap, AgreesWithOpenCvLinearReplicate) {
  const Plane s = random_plane(127, 61, 10);
  Plane mx(127, 61), my(127, 61);
  for (std::size_t y = 0; y < 61; ++y)
    for (std::size_t x = 0; x < 127; ++x) {
      // x is moved by -5.0 to +1.6 and y by -1.7 to +2.5, so samples leave the 127x61 source
      // through all four edges and BORDER_REPLICATE is compared along with the blending.
      mx.at(x, y) = x + 3.3f * std::sin(y * 0.1f) - 1.7f;
      my.at(x, y) = y + 2.1f * std::cos(x * 0.07f) + 0.4f;
    }
  cv::Mat ref;
  cv::remap(to_mat(s), ref, to_mat(mx), to_mat(my), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  const Plane ours = remap_flow(s, mx, my), theirs = to_plane(ref);
  for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours.samples[i], theirs.samples[i], 1e-3f) << i;
}

}  // namespace
}  // namespace k4::color

namespace k4::color {
namespace {

TEST(ResizeArea, WideHalvingAgreesWithThePlainRule) {
  // Even widths around the 16- and 32-output blocks of the vector paths, including their
  // tails (odd widths are not an exact factor 2 and take the weight tables), on bytes up to
  // 255 so that the sums use every bit of their lanes.
  for (int w : {2, 30, 32, 34, 62, 64, 66, 96, 126, 130, 254}) {
    // Half of each width is the output count: 34 gives 17, one block of 16 and a tail of 1; 66
    // gives 33, a block of 32 and a tail of 1; 2 gives a single output that is all tail.
    const cv::Mat m = testing::texture(w, 6, static_cast<std::uint32_t>(w));
    Gray8 g = to_gray(m);
    // Fills the first 2 x 2 block with 255; w and w + 1 index the start of the second row. Its sum
    // of 1020 does not fit in a byte, and (1020 + 2) >> 2 must come back as 255.
    g.bytes[0] = 255;
    g.bytes[1] = 255;
    g.bytes[static_cast<std::size_t>(w)] = 255;
    g.bytes[static_cast<std::size_t>(w) + 1] = 255;
    for (VectorPath path : {VectorPath::Auto, VectorPath::Avx2, VectorPath::Plain}) {
      const Gray8 r = resize_area(g, w / 2, 3, path);
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < w / 2; ++x) {
          const int s =
              g.at(2 * x, 2 * y) + g.at(2 * x + 1, 2 * y) + g.at(2 * x, 2 * y + 1) + g.at(2 * x + 1, 2 * y + 1);
          ASSERT_EQ(r.at(x, y), (s + 2) >> 2)
              << "width " << w << " path " << static_cast<int>(path) << " at " << x << "," << y;
        }
    }
  }
}

}  // namespace
}  // namespace k4::color
