#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc.hpp>
#include <tbb/global_control.h>

#include "guided.h"
#include "test_images.h"

namespace k4::color {
namespace {

using testing::random_plane;
using testing::to_mat;
using testing::to_plane;

Image3 textured_image(int w, int h, std::uint32_t seed) {
  Image3 img(w, h);
  for (int c = 0; c < 3; ++c) img.channel(c) = to_plane(testing::texture(w, h, seed + c));
  return img;
}

// The guided filter written out with OpenCV primitives in double precision,
// with our border rule (reflect101).
cv::Mat guided_reference(const cv::Mat& I32, const cv::Mat& p32, int r, double eps, int border) {
  cv::Mat I, p;
  I32.convertTo(I, CV_64F);
  p32.convertTo(p, CV_64F);
  auto box = [&](const cv::Mat& m) {
    cv::Mat o;
    cv::boxFilter(m, o, CV_64F, cv::Size(2 * r + 1, 2 * r + 1), cv::Point(-1, -1), true, border);
    return o;
  };
  const cv::Mat mi = box(I), mp = box(p), mii = box(I.mul(I)), mip = box(I.mul(p));
  const cv::Mat var = mii - mi.mul(mi) + eps;
  const cv::Mat a = (mip - mi.mul(mp)) / var;
  const cv::Mat b = mp - a.mul(mi);
  cv::Mat q = box(a).mul(I) + box(b);
  cv::Mat q32;
  q.convertTo(q32, CV_32F);
  return q32;
}

TEST(GuidedFilter, RadiusFollowsShortEdge) {
  EXPECT_EQ(guided_radius(16, 16), 4u);   // window 9x9
  EXPECT_EQ(guided_radius(3000, 2048), 128u);  // window 257x257
  EXPECT_EQ(guided_radius(1024, 4096), 64u);
  EXPECT_EQ(guided_radius(5, 70), 4u);
}

TEST(GuidedFilter, AgreesWithDoublePrecisionReference) {
  const cv::Mat I = testing::texture(127, 61, 3), p = testing::texture(127, 61, 4);
  const Plane Ip = to_plane(I), pp = to_plane(p);
  const std::size_t r = 7;
  const Plane q = guided_filter(local_variance(Ip, r), pp);
  const Plane ref = to_plane(guided_reference(I, p, static_cast<int>(r), kGuidedEps, cv::BORDER_REFLECT_101));
  for (std::size_t i = 0; i < q.size(); ++i) ASSERT_NEAR(q.samples[i], ref.samples[i], 2e-2f) << i;
}

TEST(GuidedFilter, AgreesWithXimgprocAwayFromTheBorder) {
  // ximgproc's guided filter mirrors with BORDER_REFLECT (edge repeated), ours
  // with reflect101, so the two can differ only within two radii of the border.
  const int w = 160, h = 120, r = 8;
  const cv::Mat I = testing::texture(w, h, 5), p = testing::texture(w, h, 6);
  cv::Mat I32, p32, q;
  I.convertTo(I32, CV_32F);
  p.convertTo(p32, CV_32F);
  cv::ximgproc::guidedFilter(I32, p32, q, r, kGuidedEps, CV_32F);
  const Plane ours = guided_filter(local_variance(to_plane(I32), r), to_plane(p32));
  const cv::Mat same_border = guided_reference(I32, p32, r, kGuidedEps, cv::BORDER_REFLECT);
  double worst = 0;
  for (int y = 2 * r + 1; y < h - 2 * r - 1; ++y)
    for (int x = 2 * r + 1; x < w - 2 * r - 1; ++x) {
      worst = std::max(worst, static_cast<double>(std::fabs(ours.at(x, y) - q.at<float>(y, x))));
      ASSERT_NEAR(same_border.at<float>(y, x), q.at<float>(y, x), 0.05f) << "reference is not ximgproc's filter";
    }
  EXPECT_LT(worst, 0.05);
}

TEST(PreciseCorrection, IdenticalSourceAndReferenceReturnTheSourceExactly) {
  const Image3 s = textured_image(127, 61, 1);
  std::vector<std::string> notes;
  const Image3 out = match_precise(s, s, notes);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(out.channel(c).samples, s.channel(c).samples);
  EXPECT_THAT(notes, ::testing::ElementsAre("全分辨率校色(低频替换·引导滤波)"));
}

TEST(PreciseCorrection, ConstantOffsetCarriesOver) {
  const Image3 s = textured_image(64, 40, 7);
  Image3 r = s;
  for (int c = 0; c < 3; ++c)
    for (float& v : r.channel(c).samples) v += 10.0f;
  std::vector<std::string> notes;
  const Image3 out = match_precise(s, r, notes);
  for (int c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < s.r.size(); ++i)
      ASSERT_NEAR(out.channel(c).samples[i], s.channel(c).samples[i] + 10.0f, 2e-3f);
}

TEST(PreciseCorrection, BroadColourComesFromReferenceDetailFromSource) {
  // Reference: a smooth colour ramp; source: texture. The low frequencies of
  // the result follow the ramp while the texture stays.
  const int w = 96, h = 64;
  const Image3 s = textured_image(w, h, 9);
  Image3 r(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      r.r.at(x, y) = 50.0f + x;
      r.g.at(x, y) = 100.0f;
      r.b.at(x, y) = 200.0f - y;
    }
  std::vector<std::string> notes;
  const Image3 out = match_precise(s, r, notes);
  double mean_out = 0, mean_ref = 0;
  for (std::size_t i = 0; i < out.r.size(); ++i) {
    mean_out += out.r.samples[i];
    mean_ref += r.r.samples[i];
  }
  EXPECT_NEAR(mean_out / out.r.size(), mean_ref / r.r.size(), 3.0);
}

// The streamed filter against the plain one it replaced: the same formulas on the same floats,
// only the box sums are added up in another order (down the columns first, in double), so the
// two agree to float rounding. Sizes include single pixels and rows, windows wider than the
// plane (the mirror then folds more than once), strips and bands cut short, and planes tall
// enough that the output is written over the filter's own scratch while the sweep goes on.
struct StreamCase {
  int w, h;
  std::size_t r;
};
class GuidedStreamAgrees : public ::testing::TestWithParam<StreamCase> {};

TEST_P(GuidedStreamAgrees, WithThePlainFilter) {
  const auto [w, h, r] = GetParam();
  const Plane I = to_plane(testing::texture(w, h, 11)), p = to_plane(testing::texture(w, h, 12));
  const GuideStats fast = local_variance(I, r), plain = local_variance_reference(I, r);
  for (std::size_t i = 0; i < I.size(); ++i) {
    ASSERT_NEAR(fast.mean_i.samples[i], plain.mean_i.samples[i], 1e-3f) << "mean of the guide at " << i;
    ASSERT_NEAR(fast.var_i.samples[i], plain.var_i.samples[i], 0.05f) << "variance of the guide at " << i;
  }
  const Plane q = guided_filter(fast, p), ref = guided_filter_reference(plain, p);
  ASSERT_EQ(q.width, ref.width);
  ASSERT_EQ(q.height, ref.height);
  for (std::size_t i = 0; i < q.size(); ++i) ASSERT_NEAR(q.samples[i], ref.samples[i], 2e-3f) << i;
  // With the guide's statistics made in the same sweep and the coefficients passed on through
  // rings of rows: the same floats, whichever ring height the size makes.
  const Plane one_sweep = guided_filter(I, p, r);
  ASSERT_EQ(one_sweep.width, q.width);
  ASSERT_EQ(one_sweep.height, q.height);
  EXPECT_EQ(one_sweep.samples, q.samples);
}

INSTANTIATE_TEST_SUITE_P(Sizes, GuidedStreamAgrees,
                         ::testing::Values(StreamCase{1, 1, 4}, StreamCase{1, 9, 4}, StreamCase{9, 1, 4},
                                           StreamCase{2, 3, 4}, StreamCase{16, 16, 4}, StreamCase{127, 61, 7},
                                           StreamCase{61, 127, 20}, StreamCase{300, 5, 4},
                                           StreamCase{257, 33, 16}, StreamCase{513, 70, 40},
                                           StreamCase{40, 200, 100}, StreamCase{70, 301, 5},
                                           StreamCase{48, 200, 30},
                                           // Heights about the ring of the one-sweep form
                                           // (2r + 66 rows), below, at and above it.
                                           StreamCase{20, 73, 4}, StreamCase{20, 74, 4},
                                           StreamCase{20, 75, 4}, StreamCase{33, 139, 30},
                                           StreamCase{300, 200, 4}));

// One filter of the difference against the difference of two filters, with the reference as
// planes and as RGBA bytes (which must give the same values), over single pixels, odd sizes
// and windows wider than the plane.
class GuidedDifferenceAgrees : public ::testing::TestWithParam<StreamCase> {};

TEST_P(GuidedDifferenceAgrees, WithTheDifferenceOfTwoFilters) {
  const auto [w, h, r] = GetParam();
  const Plane I = to_plane(testing::texture(w, h, 21));
  Image3 ref(w, h);
  for (int c = 0; c < 3; ++c) ref.channel(c) = to_plane(testing::texture(w, h, 22 + c));
  const std::vector<std::uint8_t> rgba = image3_to_rgba(ref);
  const ReferenceImage as_bytes(w, h, rgba);
  // The source as the grid warp leaves it: bytes mixed at 1/1024 steps.
  Plane minus = to_plane(testing::texture(w, h, 30));
  for (float& v : minus.samples) v = std::min(v + 0.3203125f, 255.0f);
  const GuideStats st = local_variance(I, r);
  const Plane ls = guided_filter(st, minus);
  for (int c = 0; c < 3; ++c) {
    const Plane lr = guided_filter(st, ref.channel(c));
    const Plane planes = guided_filter_difference(st, ReferenceImage(ref), c, minus);
    const Plane bytes = guided_filter_difference(st, as_bytes, c, minus);
    ASSERT_EQ(planes.samples, bytes.samples) << "channel " << c;
    ASSERT_EQ(planes.width, lr.width);
    ASSERT_EQ(planes.height, lr.height);
    for (std::size_t i = 0; i < lr.size(); ++i)
      ASSERT_NEAR(planes.samples[i], lr.samples[i] - ls.samples[i], 2e-3f) << "channel " << c << " at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, GuidedDifferenceAgrees,
                         ::testing::Values(StreamCase{1, 1, 4}, StreamCase{9, 1, 4}, StreamCase{16, 16, 4},
                                           StreamCase{127, 61, 7}, StreamCase{40, 200, 100},
                                           StreamCase{257, 33, 16}));

// The three channels' differences in one sweep under the source's luma, against one filter of
// each over the kept statistics: the same floats, with the reference as planes and as bytes.
class GuidedDifferencesInOneSweep : public ::testing::TestWithParam<StreamCase> {};

TEST_P(GuidedDifferencesInOneSweep, EqualOneFilterPerChannel) {
  const auto [w, h, r] = GetParam();
  Image3 src(w, h), ref(w, h);
  for (int c = 0; c < 3; ++c) {
    src.channel(c) = to_plane(testing::texture(w, h, 60 + c));
    // The source as the grid warp leaves it: bytes mixed at 1/1024 steps.
    for (float& v : src.channel(c).samples) v = std::min(v + 0.3203125f, 255.0f);
    ref.channel(c) = to_plane(testing::texture(w, h, 70 + c));
  }
  const std::vector<std::uint8_t> rgba = image3_to_rgba(ref);
  const GuideStats st = local_variance_of_luma(src, r);
  const Image3 planes = guided_filter_differences(src, ReferenceImage(ref), r);
  const Image3 bytes = guided_filter_differences(src, ReferenceImage(w, h, rgba), r);
  for (int c = 0; c < 3; ++c) {
    const Plane one = guided_filter_difference(st, ReferenceImage(ref), c, src.channel(c));
    EXPECT_EQ(planes.channel(c).samples, one.samples) << "channel " << c;
    EXPECT_EQ(bytes.channel(c).samples, one.samples) << "channel " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, GuidedDifferencesInOneSweep,
                         ::testing::Values(StreamCase{1, 1, 4}, StreamCase{9, 1, 4}, StreamCase{1, 9, 4},
                                           StreamCase{16, 16, 4}, StreamCase{127, 61, 7},
                                           StreamCase{40, 200, 100}, StreamCase{257, 33, 16},
                                           StreamCase{20, 74, 4}, StreamCase{20, 75, 4},
                                           StreamCase{70, 301, 5}));

// The guide made from the image's luma where it is read must give exactly what the kept
// luma plane gives, in the statistics and in every filter over them.
TEST(GuidedFilter, LumaMadeWhereReadEqualsTheKeptLumaPlane) {
  for (const StreamCase c : {StreamCase{1, 1, 4}, StreamCase{127, 61, 7}, StreamCase{40, 200, 100}}) {
    Image3 img(c.w, c.h);
    for (int ch = 0; ch < 3; ++ch) img.channel(ch) = random_plane(c.w, c.h, 40 + ch);
    const GuideStats view = local_variance_of_luma(img, c.r), kept = local_variance(luma_f32(img), c.r);
    EXPECT_TRUE(view.guide.samples.empty()) << "no plane of its own";
    ASSERT_EQ(view.mean_i.samples, kept.mean_i.samples) << c.w << "x" << c.h;
    ASSERT_EQ(view.var_i.samples, kept.var_i.samples) << c.w << "x" << c.h;
    const Plane p = random_plane(c.w, c.h, 50);
    EXPECT_EQ(guided_filter(view, p).samples, guided_filter(kept, p).samples) << c.w << "x" << c.h;
    const std::vector<std::uint8_t> rgba = image3_to_rgba(img);
    const ReferenceImage ref(c.w, c.h, rgba);
    EXPECT_EQ(guided_filter_difference(view, ref, 1, p).samples, guided_filter_difference(kept, ref, 1, p).samples);
  }
}

TEST(GuidedFilter, ResultDoesNotDependOnThreadCount) {
  const Plane I = to_plane(testing::texture(200, 90, 2)), p = to_plane(testing::texture(200, 90, 3));
  const Plane many = guided_filter(local_variance(I, 12), p);
  const Plane many_one_sweep = guided_filter(I, p, 12);
  tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 1);
  EXPECT_EQ(guided_filter(local_variance(I, 12), p).samples, many.samples);
  EXPECT_EQ(guided_filter(I, p, 12).samples, many_one_sweep.samples);
}

}  // namespace
}  // namespace k4::color
