/*
 * Tests match_global, which recolours a source image so that its channel means and covariance
 * become those of a reference image, and sym3_pow, a power of a symmetric 3x3 matrix. The expected
 * statistics come from stats_of and the expected transfer matrix from cv_pow, both computed here
 * so that they do not lean on the code under test. Flat and grey images cover covariances that
 * cannot be inverted.
 */
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "global_transfer.h"
#include "test_images.h"

namespace k4::color {
namespace {

// A colourful image with correlated channels, so the covariances are full.
Image3 colourful(std::size_t w, std::size_t h, std::uint32_t seed) {
  // Each plane feeds two channels: a links red and green, c links red and blue, and b links green
  // and blue with opposite signs. With planes in 0..1 the channels stay within 30..230. The seeds
  // used are seed to seed + 2, so calls with closer seeds share some of them.
  const Plane a = testing::random_plane(w, h, seed, 0, 1), b = testing::random_plane(w, h, seed + 1, 0, 1),
              c = testing::random_plane(w, h, seed + 2, 0, 1);
  Image3 img(w, h);
  for (std::size_t i = 0; i < w * h; ++i) {
    img.r.samples[i] = 40 + 150 * a.samples[i] + 20 * c.samples[i];
    img.g.samples[i] = 30 + 90 * a.samples[i] + 60 * b.samples[i];
    img.b.samples[i] = 200 - 120 * b.samples[i] + 30 * c.samples[i];
  }
  return img;
}

// Channel means and the sample covariance, indexed by channel in r, g, b order.
struct Stats {
  Vec3 mean;
  Mat3 cov;
};
// The means must be complete before the second pass, which subtracts them. Dividing by n - 1
// requires at least two pixels.
Stats stats_of(const Image3& img) {
  const std::size_t n = img.width * img.height;
  Stats s{};
  for (int c = 0; c < 3; ++c) {
    long double t = 0;
    for (float v : img.channel(c).samples) t += v;
    s.mean[c] = static_cast<double>(t / n);
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      long double t = 0;
      for (std::size_t k = 0; k < n; ++k)
        t += (img.channel(i).samples[k] - s.mean[i]) * (img.channel(j).samples[k] - s.mean[j]);
      s.cov[i][j] = static_cast<double>(t / (n - 1));
    }
  return s;
}

// Independent matrix power through OpenCV's symmetric eigen-solver.
cv::Mat cv_pow(const cv::Mat& s, double p) {
  cv::Mat vals, vecs;
  cv::eigen(s, vals, vecs);  // rows of vecs are eigenvectors
  cv::Mat d = cv::Mat::zeros(3, 3, CV_64F);
  // The floor of 1e-8 keeps negative powers finite when an eigenvalue is zero or slightly below it
  // through rounding; at power -0.5 it gives 1e4.
  for (int k = 0; k < 3; ++k) d.at<double>(k, k) = std::pow(std::max(vals.at<double>(k), 1e-8), p);
  return vecs.t() * d * vecs;
}
cv::Mat to_cv(const Mat3& m) {
  cv::Mat r(3, 3, CV_64F);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r.at<double>(i, j) = m[i][j];
  return r;
}

TEST(GlobalTransfer, IdenticalImagesGiveTheSource) {
  const Image3 s = colourful(127, 61, 1);
  std::vector<std::string> notes;
  const Image3 out = match_global(s, s, notes);
  for (int c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < s.r.size(); ++i) ASSERT_NEAR(out.channel(c).samples[i], s.channel(c).samples[i], 1e-3f);
  // The notes must hold exactly this one string, so rewording the message in match_global means
  // changing it here too.
  EXPECT_THAT(notes, ::testing::ElementsAre("全分辨率校色(MKL)"));
}

// Each source pixel equals the source mean, so its offset is zero and the result is the reference
// mean whatever matrix is applied.
TEST(GlobalTransfer, FlatSourceBecomesReferenceMean) {
  Image3 s(20, 10);
  for (int c = 0; c < 3; ++c) std::fill(s.channel(c).samples.begin(), s.channel(c).samples.end(), 77.0f + c);
  const Image3 r = colourful(31, 17, 2);
  std::vector<std::string> notes;
  const Image3 out = match_global(s, r, notes);
  const Stats rs = stats_of(r);
  for (int c = 0; c < 3; ++c)
    for (float v : out.channel(c).samples) ASSERT_NEAR(v, rs.mean[c], 1e-3);
}

TEST(GlobalTransfer, ResultTakesReferenceMeanAndCovariance) {
  const Image3 s = colourful(127, 61, 3);
  Image3 r = colourful(90, 50, 7);
  // Doubling takes red up to about 420, so a result clamped to 255 would miss the reference
  // statistics.
  for (int c = 0; c < 3; ++c)
    for (float& v : r.channel(c).samples) v *= 2.0f;  // also leaves 0..255
  std::vector<std::string> notes;
  const Image3 out = match_global(s, r, notes);
  const Stats o = stats_of(out), rs = stats_of(r);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(o.mean[i], rs.mean[i], 1e-3);
    // The tolerance grows with the variance of channel i, with 1e-3 added so that it never reaches
    // zero.
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(o.cov[i][j], rs.cov[i][j], 1e-3 * std::fabs(rs.cov[i][i]) + 1e-3);
  }
}

TEST(GlobalTransfer, MatchesAReferenceTransferBuiltWithOpenCvEigen) {
  const Image3 s = colourful(64, 48, 11), r = colourful(50, 40, 12);
  const Stats ss = stats_of(s), rs = stats_of(r);
  // The small diagonal term keeps both covariances invertible and shifts each variance by only
  // 1e-6.
  cv::Mat cs = to_cv(ss.cov) + 1e-6 * cv::Mat::eye(3, 3, CV_64F);
  cv::Mat cr = to_cv(rs.cov) + 1e-6 * cv::Mat::eye(3, 3, CV_64F);
  const cv::Mat a = cv_pow(cs, 0.5), b = cv_pow(cs, -0.5);
  // This t is the symmetric matrix for which t * cs * t equals cr, so it carries the source
  // covariance onto the reference covariance.
  const cv::Mat t = b * cv_pow(a * cr * a, 0.5) * b;
  std::vector<std::string> notes;
  const Image3 out = match_global(s, r, notes);
  for (std::size_t i = 0; i < s.r.size(); i += 7) {
    for (int k = 0; k < 3; ++k) {
      // Expected value: reference mean plus t times the pixel's offset from the source mean,
      // checked on every seventh pixel.
      double v = rs.mean[k];
      for (int c = 0; c < 3; ++c) v += t.at<double>(k, c) * (s.channel(c).samples[i] - ss.mean[c]);
      ASSERT_NEAR(out.channel(k).samples[i], v, 1e-2) << "pixel " << i << " channel " << k;
    }
  }
}

// Three identical channels give a covariance of rank one, varying only along r = g = b, so the
// outputs must nearly agree across channels.
TEST(GlobalTransfer, GreyReferenceStaysFiniteAndNearTheGreyLine) {
  const Image3 s = colourful(40, 30, 5);
  Image3 r(40, 30);
  const Plane g = testing::random_plane(40, 30, 6, 20, 220);
  for (int c = 0; c < 3; ++c) r.channel(c) = g;
  std::vector<std::string> notes;
  const Image3 out = match_global(s, r, notes);
  for (std::size_t i = 0; i < out.r.size(); ++i) {
    ASSERT_TRUE(std::isfinite(out.r.samples[i]) && std::isfinite(out.g.samples[i]) && std::isfinite(out.b.samples[i]));
    EXPECT_NEAR(out.r.samples[i], out.g.samples[i], 0.5f);
    EXPECT_NEAR(out.g.samples[i], out.b.samples[i], 0.5f);
  }
}

TEST(GlobalTransfer, MatrixPowerInvertsAndSquares) {
  // Each diagonal entry exceeds the sum of the others in its row, so the eigenvalues are at least
  // 2 - 0.75 = 1.25. The floor is therefore not reached and the inverse check holds.
  const Mat3 s = {{{4.0, 1.0, 0.5}, {1.0, 3.0, 0.25}, {0.5, 0.25, 2.0}}};
  const Mat3 h = sym3_pow(s, 0.5), ih = sym3_pow(s, -0.5);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double sq = 0, id = 0;
      for (int k = 0; k < 3; ++k) {
        sq += h[i][k] * h[k][j];
        id += h[i][k] * ih[k][j];
      }
      EXPECT_NEAR(sq, s[i][j], 1e-12);
      EXPECT_NEAR(id, i == j ? 1.0 : 0.0, 1e-12);
    }
  // Already diagonal: no rotation at all; a zero eigenvalue is floored.
  const Mat3 d = {{{9.0, 0, 0}, {0, 0.0, 0}, {0, 0, 1.0}}};
  const Mat3 dh = sym3_pow(d, 0.5);
  EXPECT_DOUBLE_EQ(dh[0][0], 3.0);
  // The zero eigenvalue is raised to 1e-8, whose square root is 1e-4.
  EXPECT_DOUBLE_EQ(dh[1][1], 1e-4);
}

}  // namespace
}  // namespace k4::color
