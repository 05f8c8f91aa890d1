#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/video/tracking.hpp>
#include <tbb/global_control.h>

#include "dis.h"
#include "resize.h"
#include "test_images.h"
#include "varref.h"

namespace k4::color {
namespace {

using testing::kBig;
using testing::to_gray;

constexpr const char* kTooSmall = "图太小，光流要求宽或高至少 12 像素";

struct MeanError {
  double ux, uy;  // mean of the component over the inner region
  double epe;     // mean end-point error against the expected flow
};
MeanError error_inside(const Flow& f, int margin, auto expected_x, auto expected_y) {
  double sx = 0, sy = 0, se = 0;
  std::size_t n = 0;
  for (std::size_t y = margin; y + margin < f.ux.height; ++y)
    for (std::size_t x = margin; x + margin < f.ux.width; ++x) {
      const double u = f.ux.at(x, y), v = f.uy.at(x, y);
      sx += u;
      sy += v;
      se += std::hypot(u - expected_x(x, y), v - expected_y(x, y));
      ++n;
    }
  return {sx / n, sy / n, se / n};
}

DisLevel make_level(const Gray8& i0, const Gray8& i1) {
  DisLevel lv;
  lv.i0 = i0;
  lv.i1 = i1;
  lv.prepare();
  return lv;
}

// ---- level choice -------------------------------------------------------

struct LevelCase {
  std::size_t w, h;
  int coarsest, finest;
};
class LevelChoice : public ::testing::TestWithParam<LevelCase> {};
TEST_P(LevelChoice, PicksThePyramid) {
  const LevelCase c = GetParam();
  const auto r = dis_level_range(c.w, c.h, DisParams{});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->coarsest, c.coarsest);
  EXPECT_EQ(r->finest, c.finest);
}
INSTANTIATE_TEST_SUITE_P(Sizes, LevelChoice,
                         ::testing::Values(LevelCase{40, 40, 1, 0},     // width rule: 20x20 and 40x40
                                           LevelCase{12, 12, 0, 0},     // c0 = trunc(-0.915) = 0
                                           LevelCase{1024, 1024, 5, 1},  // c0 = 5, c1 = 7
                                           LevelCase{127, 61, 2, 1}, LevelCase{12, 4000, 0, 0},
                                           LevelCase{16, 4000, 1, 1}));

class TooSmall : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};
TEST_P(TooSmall, IsRefusedWithTheSizeText) {
  const auto [w, h] = GetParam();
  EXPECT_EQ(dis_level_range(w, h, DisParams{}).error(), kTooSmall);
  const Gray8 g(w, h);
  const auto f = dis_flow(g, g, DisParams{});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), kTooSmall);
}
// 11x11: c0 = -1. 7x100: smaller side below the patch. 4000x12 and 12x... the
// width rule would ask for levels 0 to 2 pixels high: refused instead of
// reading outside a level narrower than a patch.
INSTANTIATE_TEST_SUITE_P(Sizes, TooSmall,
                         ::testing::Values(std::pair<std::size_t, std::size_t>{11, 11}, std::pair<std::size_t, std::size_t>{7, 100},
                                           std::pair<std::size_t, std::size_t>{4000, 12}, std::pair<std::size_t, std::size_t>{600, 15},
                                           std::pair<std::size_t, std::size_t>{0, 0}));

TEST(DisFlow, DifferentSizesAreRefused) {
  const auto f = dis_flow(Gray8(40, 40), Gray8(40, 41), DisParams{});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), "光流两张图尺寸不一样");
}

// ---- whole flow ---------------------------------------------------------

TEST(DisFlow, IdenticalImagesGiveZeroFlow) {
  const Gray8 g = to_gray(testing::texture(127, 61, 1));
  const auto f = dis_flow(g, g, DisParams{});
  ASSERT_TRUE(f.has_value());
  EXPECT_THAT(f->ux.samples, ::testing::Each(0.0f));
  EXPECT_THAT(f->uy.samples, ::testing::Each(0.0f));
}

class ShiftedTexture : public ::testing::TestWithParam<std::pair<int, int>> {};
TEST_P(ShiftedTexture, ThreePixelShiftIsRecovered) {
  const auto [w, h] = GetParam();
  const auto pair = testing::shifted_pair(w, h, 3, 0, 2);
  const auto f = dis_flow(pair.i0, pair.i1, DisParams{});
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->ux.width, static_cast<std::size_t>(w));
  const auto e = error_inside(*f, 8, [](auto, auto) { return 3.0; }, [](auto, auto) { return 0.0; });
  EXPECT_NEAR(e.ux, 3.0, 0.1);
  EXPECT_NEAR(e.uy, 0.0, 0.1);
  EXPECT_LT(e.epe, 0.25);
}
INSTANTIATE_TEST_SUITE_P(Sizes, ShiftedTexture,
                         ::testing::Values(std::pair{kBig, kBig}, std::pair{127, 61}, std::pair{101, 77},
                                           std::pair{40, 40}));

TEST(DisFlow, AgreesWithOpenCvMediumPresetOnRotationAndShift) {
  const int w = kBig + 31, h = kBig - 19;
  const auto pair = testing::warped_pair(w, h, 2.0, 2.5, -1.5, 4);
  const auto ours = dis_flow(pair.i0, pair.i1, DisParams{});
  ASSERT_TRUE(ours.has_value());
  auto dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  cv::Mat flow;
  dis->calc(testing::to_mat(pair.i0), testing::to_mat(pair.i1), flow);
  double ours_epe = 0, theirs_epe = 0, between = 0;
  std::size_t n = 0;
  const int m = 16;
  for (int y = m; y < h - m; ++y)
    for (int x = m; x < w - m; ++x) {
      const double gx = pair.fx.at<float>(y, x), gy = pair.fy.at<float>(y, x);
      const double ux = ours->ux.at(x, y), uy = ours->uy.at(x, y);
      const cv::Point2f o = flow.at<cv::Point2f>(y, x);
      ours_epe += std::hypot(ux - gx, uy - gy);
      theirs_epe += std::hypot(o.x - gx, o.y - gy);
      between += std::hypot(ux - o.x, uy - o.y);
      ++n;
    }
  ours_epe /= n;
  theirs_epe /= n;
  between /= n;
  // Same method and parameters: the two fields nearly coincide, and ours is
  // at least as close to the true motion (small slack for border handling
  // of the derivative images, which differs by design).
  EXPECT_LT(between, 0.03) << "ours " << ours_epe << " OpenCV " << theirs_epe;
  EXPECT_LT(ours_epe, theirs_epe * 1.1 + 0.02);
  EXPECT_LT(ours_epe, 0.3);
}

TEST(DisFlow, OneThreadAndManyGiveIdenticalFlow) {
  const auto pair = testing::warped_pair(kBig + 9, kBig - 33, 1.5, -2.0, 1.0, 8);
  const auto many = dis_flow(pair.i0, pair.i1, DisParams{});
  ASSERT_TRUE(many.has_value());
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 1);
  const auto one = dis_flow(pair.i0, pair.i1, DisParams{});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->ux.samples, many->ux.samples);
  EXPECT_EQ(one->uy.samples, many->uy.samples);
}

// The vector forms (the patch search's SSE2 sums, densification's gathers, the refinement's
// wider builds) keep the plain loops' per-pixel arithmetic and order, so the whole flow is
// the same bit for bit, odd sizes and the thin one-level case included.
TEST(DisFlow, VectorFormsGiveThePlainLoopsFlow) {
  for (auto [w, h] : {std::pair{kBig + 9, kBig - 33}, std::pair{61, 37}, std::pair{16, 400}}) {
    const auto pair = testing::warped_pair(w, h, 1.5, -2.0, 1.0, 12);
    DisParams plain;
    plain.vector_path = VectorPath::Plain;
    const auto slow = dis_flow(pair.i0, pair.i1, plain);
    ASSERT_TRUE(slow.has_value()) << w << "x" << h;
    for (VectorPath path : {VectorPath::Auto, VectorPath::Avx2}) {
      DisParams prm;
      prm.vector_path = path;
      const auto fast = dis_flow(pair.i0, pair.i1, prm);
      ASSERT_TRUE(fast.has_value()) << w << "x" << h;
      ASSERT_EQ(fast->ux.size(), slow->ux.size());
      for (std::size_t i = 0; i < fast->ux.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(fast->ux.samples[i]), std::bit_cast<std::uint32_t>(slow->ux.samples[i]))
            << w << "x" << h << " ux " << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(fast->uy.samples[i]), std::bit_cast<std::uint32_t>(slow->uy.samples[i]))
            << w << "x" << h << " uy " << i;
      }
    }
  }
}

// A flow made once takes its images over and lets each working plane go as soon as it is done
// with it (the coarser levels, the patch search's arrays, the refinement's planes before the
// refined flow's): still calc's flow to the bit, and the same object makes calc's flow again
// afterwards.
TEST(DisFlow, AFlowMadeOnceIsTheFlowCalcGives) {
  for (auto [w, h] : {std::pair{kBig + 9, kBig - 33}, std::pair{61, 37}, std::pair{16, 400}}) {
    const auto pair = testing::warped_pair(w, h, 1.5, -2.0, 1.0, 12);
    const auto want = dis_flow(pair.i0, pair.i1, DisParams{});
    ASSERT_TRUE(want.has_value()) << w << "x" << h;
    DisOpticalFlow dis;
    Gray8 a = pair.i0, b = pair.i1;
    auto level = dis.calc_level(std::move(a), std::move(b));
    ASSERT_TRUE(level.has_value()) << w << "x" << h;
    EXPECT_TRUE(a.bytes.empty() && b.bytes.empty()) << "the images were not taken over";
    const Flow got = DisOpticalFlow::to_full_size(std::move(*level), static_cast<std::size_t>(w),
                                                  static_cast<std::size_t>(h));
    EXPECT_EQ(got.ux.samples, want->ux.samples) << w << "x" << h;
    EXPECT_EQ(got.uy.samples, want->uy.samples) << w << "x" << h;
    const auto again = dis.calc(pair.i0, pair.i1);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->ux.samples, want->ux.samples) << w << "x" << h << " after a flow made once";
    EXPECT_EQ(again->uy.samples, want->uy.samples) << w << "x" << h << " after a flow made once";
  }
}

TEST(DisFlow, ObjectReusesBuffersAcrossSizes) {
  DisOpticalFlow dis;
  const auto a = testing::shifted_pair(127, 61, 3, 0, 5);
  const auto b = testing::shifted_pair(64, 100, 0, -2, 6);
  const auto fa = dis.calc(a.i0, a.i1);
  const auto fb = dis.calc(b.i0, b.i1);
  const auto fa2 = dis.calc(a.i0, a.i1);
  ASSERT_TRUE(fa && fb && fa2);
  EXPECT_EQ(fa->ux.samples, fa2->ux.samples);
  EXPECT_EQ(fb->ux.width, 64u);
}

TEST(DisFlow, ThinImagesThatPassTheLevelCheckDoNotReadOutOfBounds) {
  // 12 x 400 takes the width rule on a single full-size level; 16 x 400 runs
  // on one 8-pixel-wide level. Under AddressSanitizer this pins the bounds.
  for (auto [w, h] : {std::pair{12, 400}, std::pair{16, 400}, std::pair{400, 16}, std::pair{13, 13}}) {
    const auto pair = testing::shifted_pair(w, h, 1, 1, 9);
    const auto f = dis_flow(pair.i0, pair.i1, DisParams{});
    ASSERT_TRUE(f.has_value()) << w << "x" << h << ": " << f.error();
    for (float v : f->ux.samples) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(DisFlow, WithoutPropagationOrRefinementStillTracksTheShift) {
  DisParams p;
  p.spatial_propagation = false;
  p.refine_iterations = 0;
  const auto pair = testing::shifted_pair(kBig, kBig / 2, -2, 1, 10);
  const auto f = dis_flow(pair.i0, pair.i1, p);
  ASSERT_TRUE(f.has_value());
  const auto e = error_inside(*f, 8, [](auto, auto) { return -2.0; }, [](auto, auto) { return 1.0; });
  EXPECT_LT(e.epe, 0.35);
}

// ---- pyramid --------------------------------------------------------------

TEST(DisPyramid, OddLevelIsHalvedDown) {
  const Gray8 g = to_gray(testing::texture(101, 77, 3));
  const Gray8 half = resize_area(g, 101 / 2, 77 / 2);
  EXPECT_EQ(half.width, 50u);
  EXPECT_EQ(half.height, 38u);
}

TEST(DisLevelPrep, PaddingRepeatsNearestEdgePixel) {
  const Gray8 g = to_gray(testing::texture(13, 9, 4));
  const DisLevel lv = make_level(g, g);
  const std::size_t ps = lv.padded_stride();
  ASSERT_EQ(lv.i1_padded.size(), (13u + 32) * (9u + 32));
  for (std::size_t py = 0; py < 9 + 32; ++py)
    for (std::size_t px = 0; px < ps; ++px) {
      const std::size_t sx = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(px) - 16, 0, 12);
      const std::size_t sy = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(py) - 16, 0, 8);
      ASSERT_EQ(lv.i1_padded[py * ps + px], g.at(sx, sy));
    }
}

// ---- structure sums -------------------------------------------------------

TEST(StructureSums, SlidingWindowsEqualDirectPatchSums) {
  const Gray8 g = to_gray(testing::texture(53, 38, 6));
  const DisLevel lv = make_level(g, g);
  PatchSums s;
  structure_sums(lv, 8, 3, s);
  EXPECT_EQ(s.ws, 1 + (53 - 8) / 3u);
  EXPECT_EQ(s.hs, 1 + (38 - 8) / 3u);
  for (std::size_t is = 0; is < s.hs; ++is)
    for (std::size_t js = 0; js < s.ws; ++js) {
      double xx = 0, yy = 0, xy = 0, x = 0, y = 0;
      for (std::size_t r = 0; r < 8; ++r)
        for (std::size_t c = 0; c < 8; ++c) {
          const std::size_t i = (is * 3 + r) * 53 + js * 3 + c;
          const double gx = lv.gx[i], gy = lv.gy[i];
          xx += gx * gx;
          yy += gy * gy;
          xy += gx * gy;
          x += gx;
          y += gy;
        }
      const std::size_t k = is * s.ws + js;
      ASSERT_NEAR(s.sxx[k], xx, 1e-6 * xx + 1);
      ASSERT_NEAR(s.syy[k], yy, 1e-6 * yy + 1);
      ASSERT_NEAR(s.sxy[k], xy, 1e-6 * std::fabs(xx + yy) + 1);
      ASSERT_NEAR(s.sx[k], x, 1e-3);
      ASSERT_NEAR(s.sy[k], y, 1e-3);
    }
}

// ---- patch inverse search -------------------------------------------------

TEST(PatchSearch, IdenticalImagesAndZeroFlowStayAtZero) {
  const Gray8 g = to_gray(testing::texture(40, 30, 7));
  const DisLevel lv = make_level(g, g);
  PatchSums s;
  structure_sums(lv, 8, 3, s);
  SparseFlow sp;
  for (bool prop : {true, false}) {
    DisParams p;
    p.spatial_propagation = prop;
    patch_inverse_search(lv, s, Plane(40, 30, 0.0f), Plane(40, 30, 0.0f), p, sp);
    EXPECT_THAT(sp.su, ::testing::Each(0.0f));
    EXPECT_THAT(sp.sv, ::testing::Each(0.0f));
  }
}

TEST(PatchSearch, TexturelessPatchesKeepTheirCandidate) {
  Gray8 flat(30, 30);
  std::fill(flat.bytes.begin(), flat.bytes.end(), 90);
  const DisLevel lv = make_level(flat, flat);
  PatchSums s;
  structure_sums(lv, 8, 3, s);
  SparseFlow sp;
  patch_inverse_search(lv, s, Plane(30, 30, 1.25f), Plane(30, 30, -0.5f), DisParams{}, sp);
  EXPECT_THAT(sp.su, ::testing::Each(1.25f));
  EXPECT_THAT(sp.sv, ::testing::Each(-0.5f));
}

TEST(PatchSearch, FarDisplacementsAreClampedInsideThePaddedImage) {
  const auto pair = testing::shifted_pair(40, 32, 2, 0, 8);
  const DisLevel lv = make_level(pair.i0, pair.i1);
  PatchSums s;
  structure_sums(lv, 8, 3, s);
  SparseFlow sp;
  for (float far : {1e6f, -1e6f, std::nanf(""), 40.0f}) {
    patch_inverse_search(lv, s, Plane(40, 32, far), Plane(40, 32, -far), DisParams{}, sp);
    for (std::size_t i = 0; i < sp.su.size(); ++i) ASSERT_FALSE(std::isinf(sp.su[i]));
  }
}

TEST(PatchSearch, DescentFindsTheShiftFromZero) {
  const auto pair = testing::shifted_pair(64, 48, 2, -1, 11);
  const DisLevel lv = make_level(pair.i0, pair.i1);
  PatchSums s;
  structure_sums(lv, 8, 3, s);
  SparseFlow sp;
  patch_inverse_search(lv, s, Plane(64, 48, 0.0f), Plane(64, 48, 0.0f), DisParams{}, sp);
  std::size_t close = 0;
  for (std::size_t i = 0; i < sp.su.size(); ++i) close += std::hypot(sp.su[i] - 2.0f, sp.sv[i] + 1.0f) < 0.25f;
  EXPECT_GT(close, sp.su.size() * 8 / 10);
}

// ---- densification --------------------------------------------------------

TEST(Densify, PixelsPastTheLastFullPatchTakeItsFlow) {
  // Width 13: patch columns start at 0 and 3 (ws = 2); columns 11 and 12 lie
  // beyond the last full patch (3..10) and are still covered by it.
  Gray8 g(13, 8);
  std::fill(g.bytes.begin(), g.bytes.end(), 50);
  const DisLevel lv = make_level(g, g);
  PatchSums s;
  structure_sums(lv, 8, 3, s);
  ASSERT_EQ(s.ws, 2u);
  ASSERT_EQ(s.hs, 1u);
  SparseFlow sp{{1.0f, 5.0f}, {0.0f, -2.0f}};
  Plane ux, uy;
  densify(lv, s, sp, 8, 3, ux, uy);
  for (std::size_t y = 0; y < 8; ++y) {
    EXPECT_EQ(ux.at(0, y), 1.0f);
    EXPECT_EQ(ux.at(4, y), 3.0f);  // covered by both, equal weights on a flat image
    EXPECT_EQ(ux.at(11, y), 5.0f);
    EXPECT_EQ(ux.at(12, y), 5.0f);
    EXPECT_EQ(uy.at(12, y), -2.0f);
  }
}

// Densification's vector form against its plain loop on displacements a search never gives
// as well as ordinary ones: NaN, infinities, far outside the level, signed zeros; row widths
// that leave a remainder for the plain tail.
TEST(Densify, VectorFormGivesThePlainLoopsValues) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (auto [w, h] : {std::pair{61, 37}, std::pair{64, 16}, std::pair{8, 8}, std::pair{203, 9}}) {
    const auto pair = testing::warped_pair(w, h, 3.0, 1.0, -1.0, 21);
    const DisLevel lv = make_level(pair.i0, pair.i1);
    PatchSums s;
    structure_sums(lv, 8, 3, s);
    SparseFlow sp;
    std::uint32_t state = 99;
    auto next = [&] {
      state = state * 1664525u + 1013904223u;
      return state >> 8;
    };
    const float odd[] = {nan, inf, -inf, 1e30f, -1e30f, -0.0f, 0.0f, 1e-40f, 300.0f, -300.0f};
    for (std::size_t i = 0; i < s.ws * s.hs; ++i) {
      const auto pick = [&] {
        const std::uint32_t r = next();
        return r % 5 == 0 ? odd[r / 5 % 10] : static_cast<float>(static_cast<int>(r % 4001) - 2000) / 97.0f;
      };
      sp.su.push_back(pick());
      sp.sv.push_back(pick());
    }
    Plane fu, fv, pu, pv;
    densify(lv, s, sp, 8, 3, fu, fv, VectorPath::Auto);
    densify(lv, s, sp, 8, 3, pu, pv, VectorPath::Plain);
    ASSERT_EQ(fu.size(), pu.size());
    for (std::size_t i = 0; i < fu.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(fu.samples[i]), std::bit_cast<std::uint32_t>(pu.samples[i]))
          << w << "x" << h << " ux " << i << ": " << fu.samples[i] << " vs " << pu.samples[i];
      ASSERT_EQ(std::bit_cast<std::uint32_t>(fv.samples[i]), std::bit_cast<std::uint32_t>(pv.samples[i]))
          << w << "x" << h << " uy " << i;
    }
  }
}

// ---- variational refinement -----------------------------------------------

TEST(VariationalRefine, IdenticalImagesKeepZeroFlowExactly) {
  const Gray8 g = to_gray(testing::texture(37, 29, 12));
  const DisLevel lv = make_level(g, g);
  Plane ux(37, 29, 0.0f), uy(37, 29, 0.0f);
  variational_refine(lv, ux, uy, VarRefParams{});
  EXPECT_THAT(ux.samples, ::testing::Each(0.0f));
  EXPECT_THAT(uy.samples, ::testing::Each(0.0f));
}

TEST(VariationalRefine, ConstantFlowOnFlatImagesIsUnchanged) {
  Gray8 g(20, 15);
  std::fill(g.bytes.begin(), g.bytes.end(), 77);
  const DisLevel lv = make_level(g, g);
  Plane ux(20, 15, 1.5f), uy(20, 15, -0.75f);
  variational_refine(lv, ux, uy, VarRefParams{});
  EXPECT_THAT(ux.samples, ::testing::Each(1.5f));
  EXPECT_THAT(uy.samples, ::testing::Each(-0.75f));
}

TEST(VariationalRefine, OnePixelLevelHasNoNeighbours) {
  Gray8 a(1, 1), b(1, 1);
  a.bytes[0] = 10;
  b.bytes[0] = 200;
  const DisLevel lv = make_level(a, b);
  Plane ux(1, 1, 0.3f), uy(1, 1, 0.0f);
  variational_refine(lv, ux, uy, VarRefParams{});
  // All derivatives of a single sample are zero, so b1 = b2 = 0 and the
  // over-relaxed solution of the pixel's own system is a zero increment.
  EXPECT_EQ(ux.samples[0], 0.3f);
  EXPECT_EQ(uy.samples[0], 0.0f);
}

TEST(VariationalRefine, PullsANearlyRightFlowTowardsTheTrueShift) {
  const auto pair = testing::shifted_pair(80, 60, 2, 0, 13);
  const DisLevel lv = make_level(pair.i0, pair.i1);
  Plane ux(80, 60, 1.7f), uy(80, 60, 0.2f);
  const double start = std::hypot(1.7 - 2.0, 0.2);
  variational_refine(lv, ux, uy, VarRefParams{});
  double err = 0;
  std::size_t n = 0;
  for (std::size_t y = 6; y < 54; ++y)
    for (std::size_t x = 6; x < 74; ++x, ++n) err += std::hypot(ux.at(x, y) - 2.0, uy.at(x, y));
  EXPECT_LT(err / n, 0.6 * start);
}

TEST(VariationalRefine, ZeroIterationsLeaveFlowUntouched) {
  const auto pair = testing::shifted_pair(30, 20, 1, 0, 14);
  const DisLevel lv = make_level(pair.i0, pair.i1);
  Plane ux(30, 20, 0.4f), uy(30, 20, 0.1f);
  VarRefParams p;
  p.fixed_point_iterations = 0;
  variational_refine(lv, ux, uy, p);
  EXPECT_THAT(ux.samples, ::testing::Each(0.4f));
}

// The refinement makes its derivatives and the flow's totals a row at a time where they are
// read; the reference keeps them as whole planes. Same floats on single pixels, single rows
// and columns, odd sizes and a flow far from the answer, in every vector form.
struct RefineCase {
  int w, h;
  float u0, v0;
};
class RefineRowByRow : public ::testing::TestWithParam<RefineCase> {};

TEST_P(RefineRowByRow, GivesTheWholePlaneReferenceFlow) {
  const auto [w, h, u0, v0] = GetParam();
  const auto pair = testing::shifted_pair(w, h, 2, -1, 17);
  const DisLevel lv = make_level(pair.i0, pair.i1);
  Plane ref_u(w, h, u0), ref_v(w, h, v0);
  for (std::size_t i = 0; i < ref_u.size(); ++i) ref_u.samples[i] += 0.01f * static_cast<float>(i % 7);
  Plane ux = ref_u, uy = ref_v;
  variational_refine_reference(lv, ref_u, ref_v, VarRefParams{});
  // One object through a level of another size, then this one letting its planes go (as the
  // finest level of a flow made once does), then this one keeping them.
  const auto other = testing::shifted_pair(w + 3, h + 1, 1, 0, 18);
  const DisLevel other_lv = make_level(other.i0, other.i1);
  for (VectorPath path : {VectorPath::Plain, VectorPath::Avx2, VectorPath::Auto}) {
    VarRefParams prm;
    prm.vector_path = path;
    Plane u = ux, v = uy;
    variational_refine(lv, u, v, prm);
    EXPECT_EQ(u.samples, ref_u.samples) << w << "x" << h;
    EXPECT_EQ(v.samples, ref_v.samples) << w << "x" << h;
    VariationalRefinement reused;
    Plane ou(w + 3, h + 1, 0.5f), ov(w + 3, h + 1, -0.5f);
    reused.apply(other_lv, ou, ov, prm);
    for (auto working : {VariationalRefinement::Working::Released, VariationalRefinement::Working::Kept}) {
      Plane ru = ux, rv = uy;
      reused.apply(lv, ru, rv, prm, working);
      EXPECT_EQ(ru.samples, ref_u.samples) << w << "x" << h << " reused, " << static_cast<int>(working);
      EXPECT_EQ(rv.samples, ref_v.samples) << w << "x" << h << " reused, " << static_cast<int>(working);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RefineRowByRow,
                         ::testing::Values(RefineCase{1, 1, 0.3f, 0.0f}, RefineCase{1, 17, 0.5f, -1.0f},
                                           RefineCase{17, 1, 1.0f, 0.0f}, RefineCase{2, 2, 0.0f, 0.0f},
                                           RefineCase{37, 29, 1.7f, 0.2f}, RefineCase{80, 60, -3.0f, 4.0f},
                                           RefineCase{127, 61, 2.0f, -1.0f}));

}  // namespace
}  // namespace k4::color
