/*
 * Builds one 3x3 matrix from the means and covariances of two images and applies it to every
 * source pixel. The means come first because the covariances are centred on them. The matrix is
 * then put together from powers of the covariances, and each pixel is moved to the origin,
 * multiplied and moved to the reference mean. Only statistics of the reference are used, so the
 * two images may differ in size.
 */
#include "global_transfer.h"

#include <cmath>

#include "parallel.h"

namespace k4::color {

using detail::parallel_rows;

namespace {

Mat3 mul(const Mat3& a, const Mat3& b) {
  Mat3 c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += a[i][k] * b[k][j];
      c[i][j] = s;
    }
  return c;
}

// Sum of (a - ma)(b - mb) over all samples. Done in fixed chunks combined
// pairwise like plane_sum_f64, so the value never depends on the thread count.
double centred_product_sum(const Plane& a, double ma, const Plane& b, double mb) {
  // The chunk length affects how the sum rounds, so changing it can change the low bits of
  // results. 100000 samples make four chunks, the last with 1696.
  constexpr std::size_t kChunk = 32768;
  const std::size_t n = a.size();
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  if (chunks == 0) return 0.0;
  std::vector<double> partial(chunks);
  const float* pa = a.samples.data();
  const float* pb = b.samples.data();
  parallel_rows(chunks, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      const std::size_t lo = c * kChunk, hi = std::min(n, lo + kChunk);
      // Negative zero leaves any first term unchanged, even -0.0, which +0.0 would turn positive.
      double acc = -0.0;
      for (std::size_t i = lo; i < hi; ++i)
        acc += (static_cast<double>(pa[i]) - ma) * (static_cast<double>(pb[i]) - mb);
      partial[c] = acc;
    }
  });
  // With five chunks this adds 0+1 and 2+3, then those two sums, then chunk 4.
  for (std::size_t step = 1; step < chunks; step *= 2)
    for (std::size_t i = 0; i + step < chunks; i += 2 * step) partial[i] += partial[i + step];
  return partial[0];
}

}  // namespace

Vec3 channel_means(const Image3& img, std::size_t pixel_count) {
  Vec3 m{};
  const double n = static_cast<double>(pixel_count);
  for (int c = 0; c < 3; ++c) m[c] = plane_sum_f64(img.channel(c).samples) / n;
  return m;
}

Mat3 channel_covariance(const Image3& img, const Vec3& means) {
  Mat3 c{};
  const double denom = static_cast<double>(img.width * img.height) - 1.0;
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j) {
      c[i][j] = centred_product_sum(img.channel(i), means[i], img.channel(j), means[j]) / denom;
      // Mirroring saves three sums and makes the matrix exactly symmetric, which sym3_pow relies
      // on.
      c[j][i] = c[i][j];
    }
  // A grey image has three equal channels and so two zero eigenvalues; this lifts them to about
  // 1e-6, whose power -0.5 is 1000.
  for (int i = 0; i < 3; ++i) c[i][i] += 1e-6;
  return c;
}

// Each rotation keeps s = v * a * v^T while a tends to a diagonal matrix, leaving eigenvalues on
// a's diagonal and eigenvectors in v's columns.
Mat3 sym3_pow(const Mat3& s, double p) {
  Mat3 a = s;
  Mat3 v{};
  for (int i = 0; i < 3; ++i) v[i][i] = 1.0;
  for (int iter = 0; iter < 100; ++iter) {
    int pp = 0, qq = 1;
    double best = std::fabs(a[0][1]);
    if (std::fabs(a[0][2]) > best) pp = 0, qq = 2, best = std::fabs(a[0][2]);
    if (std::fabs(a[1][2]) > best) pp = 1, qq = 2, best = std::fabs(a[1][2]);
    // Leaving here also keeps the pivot, a divisor below, away from zero.
    if (best < 1e-30) break;
    const double theta = (a[qq][qq] - a[pp][pp]) / (2.0 * a[pp][qq]);
    // The smaller root of t*t + 2*theta*t - 1 = 0 keeps the angle within 45 degrees. Equal
    // diagonal entries 2 and 2 with pivot 1 give t = 1 and become 1 and 3.
    const double t = theta == 0.0 ? 1.0 : (theta > 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
    const double c = 1.0 / std::sqrt(t * t + 1.0);
    const double sn = t * c;
    // Rotate rows and columns p and q: A' = J^T A J with J the (c, s) rotation.
    for (int k = 0; k < 3; ++k) {
      const double akp = a[k][pp], akq = a[k][qq];
      a[k][pp] = c * akp - sn * akq;
      a[k][qq] = sn * akp + c * akq;
    }
    for (int k = 0; k < 3; ++k) {
      const double apk = a[pp][k], aqk = a[qq][k];
      a[pp][k] = c * apk - sn * aqk;
      a[qq][k] = sn * apk + c * aqk;
    }
    a[pp][qq] = a[qq][pp] = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double vkp = v[k][pp], vkq = v[k][qq];
      v[k][pp] = c * vkp - sn * vkq;
      v[k][qq] = sn * vkp + c * vkq;
    }
  }
  double lp[3];
  // The floor keeps rounding from handing pow a negative base, and limits the power -0.5 to 10000.
  for (int k = 0; k < 3; ++k) lp[k] = std::pow(std::max(a[k][k], 1e-8), p);
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += v[i][k] * lp[k] * v[j][k];
      r[i][j] = sum;
    }
  return r;
}

Image3 apply_color_matrix(const Image3& source, const Mat3& t, const Vec3& mu_s, const Vec3& mu_r) {
  Image3 out(source.width, source.height);
  const float* r = source.r.samples.data();
  const float* g = source.g.samples.data();
  const float* b = source.b.samples.data();
  float* o[3] = {out.r.samples.data(), out.g.samples.data(), out.b.samples.data()};
  parallel_rows(source.width * source.height, [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i) {
      const double x0 = static_cast<double>(r[i]) - mu_s[0];
      const double x1 = static_cast<double>(g[i]) - mu_s[1];
      const double x2 = static_cast<double>(b[i]) - mu_s[2];
      // Nothing is clamped, so results can leave the range of the inputs.
      for (int k = 0; k < 3; ++k) o[k][i] = static_cast<float>(t[k][0] * x0 + t[k][1] * x1 + t[k][2] * x2 + mu_r[k]);
    }
  }, 32768);
  return out;
}

Image3 match_global(const Image3& source, const Image3& reference, std::vector<std::string>& notes) {
  const Vec3 mu_s = channel_means(source, source.width * source.height);
  const Vec3 mu_r = channel_means(reference, reference.width * reference.height);
  const Mat3 cs = channel_covariance(source, mu_s);
  const Mat3 cr = channel_covariance(reference, mu_r);
  const Mat3 a = sym3_pow(cs, 0.5);
  const Mat3 b = sym3_pow(cs, -0.5);
  const Mat3 m_half = sym3_pow(mul(mul(a, cr), a), 0.5);
  // In one dimension, source variance 4 and reference variance 9 give a = 2, b = 0.5, m_half = 6
  // and t = 1.5, the ratio of the deviations.
  const Mat3 t = mul(mul(b, m_half), b);
  Image3 out = apply_color_matrix(source, t, mu_s, mu_r);
  notes.emplace_back("全分辨率校色(MKL)");
  return out;
}

}  // namespace k4::color
