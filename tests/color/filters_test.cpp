/*
 * Checks the box, separable, Gaussian, median, bilateral, Sobel and difference filters against
 * hand-worked values, against slower or plain forms of the same filter, and against OpenCV. Random
 * inputs use fixed seeds, so a failure repeats. Vector and in-place forms must equal the plain
 * form exactly, while the box and separable comparisons with OpenCV allow a small rounding
 * tolerance. The border rule has to agree on both sides: box, separable, bilateral and Sobel are
 * compared under reflection that does not repeat the edge sample, the median under replication.
 */
#include <cmath>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "filters.h"
#include "test_images.h"

namespace k4::color {
namespace {

using testing::random_plane;
using testing::to_mat;
using testing::to_plane;

// Folds an out-of-range index back into 0..n-1 by reflecting about the end samples without
// repeating them. With n = 3, index -1 gives 1 and index 3 gives 2 * 2 - 3 = 1. One reflection may
// overshoot the other end, hence the loop: with n = 5, -10 goes to 10, then -2, then 2.
std::ptrdiff_t mirror(std::ptrdiff_t i, std::ptrdiff_t n) {
  // With one sample the reflection turns 1 into -1 and back again, so the loop below would never
  // end.
  if (n == 1) return 0;
  while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
  return i;
}

// Slow reference: every window summed directly in long double.
Plane box_reference(const Plane& p, std::size_t k) {
  // Signed types are needed because window positions go negative before mirror folds them. The
  // window spans 2r + 1 samples, which equals k only for odd k, as the divisor k * k expects.
  const std::ptrdiff_t r = static_cast<std::ptrdiff_t>(k / 2), w = static_cast<std::ptrdiff_t>(p.width),
                       h = static_cast<std::ptrdiff_t>(p.height);
  Plane out(p.width, p.height);
  for (std::ptrdiff_t y = 0; y < h; ++y)
    for (std::ptrdiff_t x = 0; x < w; ++x) {
      long double s = 0;
      for (std::ptrdiff_t dy = -r; dy <= r; ++dy)
        for (std::ptrdiff_t dx = -r; dx <= r; ++dx) s += p.at(mirror(x + dx, w), mirror(y + dy, h));
      out.at(x, y) = static_cast<float>(s / (k * k));
    }
  return out;
}

// Returns the largest absolute sample difference, so a test bounds the whole plane with one
// comparison. Two empty planes give 0.
float max_abs_diff(const Plane& a, const Plane& b) {
  EXPECT_TRUE(a.same_size(b));
  float m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a.samples[i] - b.samples[i]));
  return m;
}

// The single row mirrors onto itself vertically, so only the horizontal neighbours matter. The
// first window holds 2, 1, 2 and averages 5/3; the last holds 2, 3, 2 and averages 7/3.
TEST(BoxFilter, ThreeSamplesMirrorAtBothEnds) {
  const Plane p = plane_from_vec(3, 1, std::vector<float>{1, 2, 3});
  const Plane b = box_filter(p, 3);
  EXPECT_FLOAT_EQ(b.samples[0], 5.0f / 3.0f);
  EXPECT_FLOAT_EQ(b.samples[1], 2.0f);
  EXPECT_FLOAT_EQ(b.samples[2], 7.0f / 3.0f);
}

// Drift would show here if sums carried from one window to the next gathered rounding error, since
// each window has the same exact mean.
TEST(BoxFilter, ConstantPlaneStaysConstant) {
  const Plane p(50, 33, 117.25f);
  for (float v : box_filter(p, 9).samples) ASSERT_NEAR(v, 117.25f, 1e-4f);
}

// Plane width and height, then the window side, which must be odd for box_reference.
struct BoxCase {
  std::size_t w, h, k;
};
class BoxAgainstReference : public ::testing::TestWithParam<BoxCase> {};
TEST_P(BoxAgainstReference, MatchesDirectWindowSums) {
  const BoxCase c = GetParam();
  const Plane p = random_plane(c.w, c.h, 11);
  EXPECT_LT(max_abs_diff(box_filter(p, c.k), box_reference(p, c.k)), 2e-4f);
}
// Includes windows wider than the plane, where mirrored indices wrap repeatedly.
INSTANTIATE_TEST_SUITE_P(Sizes, BoxAgainstReference,
                         ::testing::Values(BoxCase{127, 61, 9}, BoxCase{5, 3, 21}, BoxCase{1, 7, 5}, BoxCase{70, 2, 3},
                                           BoxCase{130, 17, 41}));

// The anchor (-1, -1) centres the window and the true flag divides by its area, which makes
// OpenCV's result a mean like ours.
TEST(BoxFilter, AgreesWithOpenCvReflect101) {
  const Plane p = random_plane(127, 61, 12);
  cv::Mat ref;
  cv::boxFilter(to_mat(p), ref, CV_32F, cv::Size(31, 31), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
  EXPECT_LT(max_abs_diff(box_filter(p, 31), to_plane(ref)), 1e-3f);
}

// Exact equality is intended: a weight of 1 at the centre and 0 elsewhere must not disturb a
// single bit, and neither may the one-tap kernel, which has no neighbours.
TEST(SepConv, IdentityKernelsReturnInput) {
  const Plane p = random_plane(31, 17, 2);
  EXPECT_EQ(sep_conv(p, {0.0f, 1.0f, 0.0f}).samples, p.samples);
  EXPECT_EQ(sep_conv(p, {1.0f}).samples, p.samples);
}

TEST(SepConv, AgreesWithOpenCvSeparableFilter) {
  const Plane p = random_plane(127, 61, 4);
  const std::vector<float> k = gaussian_kernel(9);
  // The same column of weights serves both directions, since sepFilter2D accepts either
  // orientation of a one-dimensional kernel.
  cv::Mat kx(k, true), ref;
  cv::sepFilter2D(to_mat(p), ref, CV_32F, kx, kx, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
  EXPECT_LT(max_abs_diff(sep_conv(p, k), to_plane(ref)), 1e-3f);
}

// The five-tap weights are 1, 4, 6, 4, 1 over 16. Zero taps give an empty kernel rather than an
// error.
TEST(GaussianKernel, FixedTablesAndSigmaRule) {
  EXPECT_THAT(gaussian_kernel(5), ::testing::ElementsAre(0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f));
  EXPECT_TRUE(gaussian_kernel(0).empty());
  EXPECT_THAT(gaussian_kernel(1), ::testing::ElementsAre(1.0f));
  const std::vector<float> k9 = gaussian_kernel(9);
  ASSERT_EQ(k9.size(), 9u);
  double sum = 0;
  for (int i = 0; i < 9; ++i) {
    // Symmetry is tested with exact equality, so mirrored weights must be the same float and not
    // merely close.
    EXPECT_EQ(k9[i], k9[8 - i]);
    sum += k9[i];
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
  // Neighbouring Gaussian weights at the centre differ by the factor exp(1 / (2 sigma^2)). For
  // nine taps sigma is 0.3 * ((9 - 1) / 2 - 1) + 0.8 = 1.7, so the ratio is about 1.189.
  EXPECT_NEAR(k9[4] / k9[3], std::exp(0.5 / (1.7 * 1.7)), 1e-5);
  // OpenCV keeps a fixed table for nine taps but derives wider kernels from
  // sigma by the same rule.
  const std::vector<float> k11 = gaussian_kernel(11);
  // A sigma of 0 asks OpenCV to derive it from the size; for 11 taps that is 0.3 * (5 - 1) + 0.8 =
  // 2.0.
  const cv::Mat ref = cv::getGaussianKernel(11, 0, CV_32F);
  for (int i = 0; i < 11; ++i) EXPECT_NEAR(k11[i], ref.at<float>(i), 1e-7f);
}

// The AVX-512 and AVX2 builds of the convolution rows against the plain ones, bit for bit, on
// rows narrower than the kernel, odd sizes and a long kernel; the in-place forms, which sweep
// down with a ring of rows a window and a 64-row band tall, give the same, also with heights
// about the ring's (110 to 112 rows for 47 taps) and past several bands.
TEST(SepConv, EveryVectorFormAndTheInPlaceFormsGiveThePlainValues) {
  // Each tuple is width, height and taps. For 47 taps the ring holds 47 + 64 = 111 rows, so
  // heights 110, 111 and 112 fall just below, at and just above it. Height 65 with one tap runs
  // one row past a band.
  for (auto [w, h, n] : {std::tuple{127, 61, 47}, std::tuple{5, 9, 23}, std::tuple{1, 3, 7}, std::tuple{333, 20, 9},
                         std::tuple{17, 110, 47}, std::tuple{17, 111, 47}, std::tuple{17, 112, 47},
                         std::tuple{1, 200, 9}, std::tuple{40, 300, 5}, std::tuple{3, 65, 1}}) {
    const Plane p = random_plane(w, h, 50 + w, -100.0f, 400.0f);
    const std::vector<float> k = gaussian_kernel(n);
    const Plane plain = sep_conv(p, k, VectorPath::Plain);
    for (VectorPath path : {VectorPath::Auto, VectorPath::Avx2})
      EXPECT_EQ(sep_conv(p, k, path).samples, plain.samples) << w << "x" << h << " n=" << n;
    // The in-place forms overwrite their argument, so each gets its own copy and p stays intact
    // for the next comparison.
    Plane blurred = p;
    gaussian_blur_inplace(blurred, n);
    EXPECT_EQ(blurred.samples, plain.samples) << w << "x" << h << " n=" << n;
    Plane high = p;
    subtract_sep_conv_inplace(high, k);
    // The expected value is the float subtraction of the finished blur from the untouched input,
    // so an in-place sweep that read an already overwritten row would show up here.
    for (std::size_t i = 0; i < p.size(); ++i) ASSERT_EQ(high.samples[i], p.samples[i] - plain.samples[i]) << i;
  }
}

// A tap count of 0 must also return the input, although gaussian_kernel(0) is empty and has no
// weights to apply.
TEST(GaussianBlur, OneTapIsACopy) {
  const Plane p = random_plane(13, 9, 8);
  EXPECT_EQ(gaussian_blur(p, 1).samples, p.samples);
  EXPECT_EQ(gaussian_blur(p, 0).samples, p.samples);
}

// The bright pixel lies away from the border, so it fills at most one of the nine places in a
// window and cannot be the median. A 1x1 plane has only its own value to choose from.
TEST(Median, RemovesIsolatedBrightPixelAndKeepsSinglePixel) {
  Plane p(5, 5, 10.0f);
  p.at(2, 2) = 250.0f;
  for (float v : median3x3(p).samples) EXPECT_EQ(v, 10.0f);
  EXPECT_EQ(median3x3(Plane(1, 1, 42.0f)).samples[0], 42.0f);
}

TEST(Median, AgreesWithOpenCvReplicatedBorder) {
  const Plane p = random_plane(127, 61, 9);
  cv::Mat ref;
  cv::medianBlur(to_mat(p), ref, 3);
  EXPECT_EQ(median3x3(p).samples, to_plane(ref).samples);
}

// Samples are truncated and clamped rather than rounded: 100.7 gives 100, not 101, and 300 gives
// 255.
TEST(Bilateral, UniformImageKeepsTruncatedValues) {
  Image3 img(9, 7);
  std::fill(img.r.samples.begin(), img.r.samples.end(), 100.7f);
  std::fill(img.g.samples.begin(), img.g.samples.end(), 20.2f);
  std::fill(img.b.samples.begin(), img.b.samples.end(), 300.0f);
  const Image3 out = bilateral_filter(img);
  for (std::size_t i = 0; i < out.r.size(); ++i) {
    EXPECT_EQ(out.r.samples[i], 100.0f);
    EXPECT_EQ(out.g.samples[i], 20.0f);
    EXPECT_EQ(out.b.samples[i], 255.0f);
  }
}

// Red alone carries noise of -2 to 2, so colour distance across the edge stays between 356 and
// 364. With a colour sigma of 20, as passed to OpenCV in the byte comparison, a distance of 360
// weighs exp(-162), practically nothing, so columns 9 and 10 keep their own side's green.
TEST(Bilateral, SharpEdgeSurvivesAndNoiseIsSmoothed) {
  Image3 img(20, 10);
  std::mt19937 rng(1);
  for (std::size_t y = 0; y < 10; ++y)
    for (std::size_t x = 0; x < 20; ++x) {
      const float base = x < 10 ? 40.0f : 160.0f;  // channel differences sum to 360
      const float n = static_cast<float>(rng() % 5) - 2.0f;
      img.r.at(x, y) = base + n;
      img.g.at(x, y) = base;
      img.b.at(x, y) = base;
    }
  const Image3 out = bilateral_filter(img);
  for (std::size_t y = 0; y < 10; ++y) {
    EXPECT_NEAR(out.g.at(9, y), 40.0f, 0.5f);
    EXPECT_NEAR(out.g.at(10, y), 160.0f, 0.5f);
  }
  // Output samples are whole numbers even though they are stored as floats.
  for (float v : out.r.samples) EXPECT_EQ(v, std::floor(v));
}

// The vector path against the plain per-pixel loop on every border case: sizes below, at and
// past eight columns, one row or one column, fractional and out-of-range samples.
class BilateralVectorPath : public ::testing::TestWithParam<std::pair<int, int>> {};
TEST_P(BilateralVectorPath, GivesThePlainLoopsBytes) {
  const auto [w, h] = GetParam();
  Image3 img(w, h);
  for (int c = 0; c < 3; ++c) img.channel(c) = random_plane(w, h, 20 + c, -20.0f, 280.0f);
  // Every third green sample drops to a multiple of 40, for example 135.5 to 120 and -5 to -40,
  // which mixes whole values and larger jumps into the fractional noise.
  for (std::size_t i = 0; i < img.g.size(); i += 3) img.g.samples[i] = std::floor(img.g.samples[i] / 40.0f) * 40.0f;
  const Image3 fast = bilateral_filter(img), plain = bilateral_filter_reference(img);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(fast.channel(c).samples, plain.channel(c).samples) << "channel " << c;
}
// Each form the stripes can take (AVX-512 where present, AVX2 at most, the plain loops that
// run without either), all sharing a pair's range weight between its two pixels, against the
// per-pixel loop.
TEST_P(BilateralVectorPath, EveryStripeFormGivesThePerPixelLoopsBytes) {
  const auto [w, h] = GetParam();
  Image3 img(w, h);
  for (int c = 0; c < 3; ++c) img.channel(c) = random_plane(w, h, 40 + c, -20.0f, 280.0f);
  const Image3 plain = bilateral_filter_reference(img);
  for (VectorPath path : {VectorPath::Auto, VectorPath::Avx2, VectorPath::Plain}) {
    const Image3 stripes = bilateral_filter(img, path);
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(stripes.channel(c).samples, plain.channel(c).samples)
          << "form " << static_cast<int>(path) << ", channel " << c;
  }
}
// The RGB8 forms, from the planes and from their bytes (RGB8 and RGBA), give the planes' values.
TEST_P(BilateralVectorPath, ByteFormsGiveThePlanesValues) {
  const auto [w, h] = GetParam();
  Image3 img(w, h);
  for (int c = 0; c < 3; ++c) img.channel(c) = random_plane(w, h, 60 + c, -20.0f, 280.0f);
  const Image3 plain = bilateral_filter_reference(img);
  // These vectors own the bytes that PixelBytes points to, so they must outlive the filter calls
  // below.
  const std::vector<std::uint8_t> rgb = image3_to_rgb8(img), rgba = image3_to_rgba(img);
  const auto from_planes = bilateral_filter_rgb8(img);
  const auto from_rgb = bilateral_filter_rgb8(PixelBytes{rgb.data(), std::size_t(w), std::size_t(h), 3});
  const auto from_rgba = bilateral_filter_rgb8(PixelBytes{rgba.data(), std::size_t(w), std::size_t(h), 4});
  // Checking the size first keeps the indexing below in range. The output has three bytes per
  // pixel even for RGBA input, hence i * 3 + c for all three results.
  ASSERT_EQ(from_planes.size(), rgb.size());
  for (std::size_t i = 0; i < plain.r.size(); ++i)
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(from_planes[i * 3 + c], plain.channel(c).samples[i]) << "pixel " << i << " channel " << c;
      ASSERT_EQ(from_rgb[i * 3 + c], from_planes[i * 3 + c]) << "pixel " << i << " channel " << c;
      ASSERT_EQ(from_rgba[i * 3 + c], from_planes[i * 3 + c]) << "pixel " << i << " channel " << c;
    }
}
// The three parameterised tests each run on all eight sizes, giving 24 runs.
INSTANTIATE_TEST_SUITE_P(Sizes, BilateralVectorPath,
                         ::testing::Values(std::pair{1, 1}, std::pair{2, 3}, std::pair{7, 5}, std::pair{8, 8},
                                           std::pair{9, 1}, std::pair{1, 40}, std::pair{127, 61},
                                           std::pair{333, 97}));

TEST(Bilateral, AgreesWithOpenCvOnBytes) {
  Image3 img(127, 61);
  for (int c = 0; c < 3; ++c) {
    img.channel(c) = random_plane(127, 61, 30 + c);
    // Whole samples make the later conversion to CV_8UC3 lossless, so both filters start from the
    // same values.
    for (float& v : img.channel(c).samples) v = std::floor(v);
  }
  // Merging in red, green, blue order makes index c of a Vec3b match channel(c).
  std::vector<cv::Mat> planes{to_mat(img.r), to_mat(img.g), to_mat(img.b)};
  cv::Mat rgb, bytes, out;
  cv::merge(planes, rgb);
  rgb.convertTo(bytes, CV_8UC3);
  cv::bilateralFilter(bytes, out, 5, 20.0, 5.0, cv::BORDER_REFLECT_101);
  const Image3 ours = bilateral_filter(img);
  int off = 0;
  // OpenCV's at takes row then column, while Plane::at takes x then y. A difference of one step
  // passes; two or more is counted.
  for (int y = 0; y < 61; ++y)
    for (int x = 0; x < 127; ++x)
      for (int c = 0; c < 3; ++c) off += std::abs(static_cast<int>(ours.channel(c).at(x, y)) - out.at<cv::Vec3b>(y, x)[c]) > 1;
  EXPECT_EQ(off, 0) << "samples more than one step from OpenCV's bilateralFilter";
}

// With one column, the left and right neighbours both mirror to the pixel itself and cancel,
// whatever the rows hold.
TEST(Sobel, OnePixelWideImageHasNoXGradient) {
  Gray8 g(1, 6);
  g.bytes = {0, 50, 100, 20, 30, 255};
  const SobelGradients s = sobel_gradients(g);
  for (auto v : s.gx) EXPECT_EQ(v, 0);
}

// Beside the step the right column is 255 and the left 0, so gx is (1 + 2 + 1) * 255 = 1020. At
// column 0 both neighbours are column 1 by mirroring, giving 0, and equal rows give no gy.
TEST(Sobel, VerticalStepGivesFullResponseBesideIt) {
  Gray8 g(6, 4);
  for (std::size_t y = 0; y < 4; ++y)
    for (std::size_t x = 0; x < 6; ++x) g.bytes[y * 6 + x] = x < 3 ? 0 : 255;
  const SobelGradients s = sobel_gradients(g);
  for (std::size_t y = 0; y < 4; ++y) {
    EXPECT_EQ(s.gx[y * 6 + 2], 1020);
    EXPECT_EQ(s.gx[y * 6 + 3], 1020);
    EXPECT_EQ(s.gx[y * 6 + 0], 0);
    EXPECT_EQ(s.gy[y * 6 + 3], 0);
  }
}

TEST(Sobel, AgreesExactlyWithOpenCvOnOddSizes) {
  // Widths of 2 and 3 and the single row make border pixels a large share of the image. Integer
  // arithmetic allows exact equality.
  for (auto [w, h] : {std::pair{127, 61}, std::pair{2, 5}, std::pair{3, 1}}) {
    cv::Mat m = testing::texture(w, h, 21);
    cv::Mat rx, ry;
    cv::Sobel(m, rx, CV_16S, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::Sobel(m, ry, CV_16S, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
    const SobelGradients s = sobel_gradients(testing::to_gray(m));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        ASSERT_EQ(s.gx[y * w + x], rx.at<short>(y, x)) << w << "x" << h << " at " << x << "," << y;
        ASSERT_EQ(s.gy[y * w + x], ry.at<short>(y, x)) << w << "x" << h << " at " << x << "," << y;
      }
  }
}

// The difference is next minus previous, not halved, so the inner samples give 2. At the ends the
// missing neighbour repeats the edge sample, leaving 1 - 0 and 3 - 2. Across a single row or
// column both neighbours are the same sample, so the result is 0.
TEST(Differences, RampAndReplicatedBorders) {
  const Plane ramp = plane_from_vec(4, 1, std::vector<float>{0, 1, 2, 3});
  EXPECT_THAT(diff_x(ramp).samples, ::testing::ElementsAre(1, 2, 2, 1));
  const Plane col = plane_from_vec(1, 4, std::vector<float>{0, 1, 2, 3});
  EXPECT_THAT(diff_y(col).samples, ::testing::ElementsAre(1, 2, 2, 1));
  EXPECT_THAT(diff_x(col).samples, ::testing::Each(0.0f));
  EXPECT_THAT(diff_y(ramp).samples, ::testing::Each(0.0f));
}

}  // namespace
}  // namespace k4::color
