#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "template.h"
#include "test_images.h"

namespace k4::color {
namespace {

struct GeometryCase {
  std::size_t w, h, patch, radius;
  std::array<std::size_t, 10> xs;
};

TEST(GridGeometry, PatchRadiusAndCentresFollowTheShortEdge) {
  const GeometryCase cases[] = {
      {16, 16, 16, 4, {0, 1, 3, 5, 6, 8, 10, 11, 13, 15}},
      {127, 61, 16, 4, {0, 14, 28, 42, 56, 70, 84, 98, 112, 126}},
      {1024, 768, 64, 15, {0, 113, 227, 341, 454, 568, 682, 795, 909, 1023}},
      {4096, 4096, 341, 81, {0, 455, 910, 1365, 1820, 2275, 2730, 3185, 3640, 4095}},
      {40, 17, 16, 4, {0, 4, 8, 13, 17, 21, 26, 30, 34, 39}},
  };
  for (const auto& c : cases) {
    const GridGeometry g = grid_geometry(c.w, c.h);
    EXPECT_EQ(g.patch, c.patch) << c.w << "x" << c.h;
    EXPECT_EQ(g.radius, c.radius) << c.w << "x" << c.h;
    EXPECT_EQ(g.xs, c.xs) << c.w << "x" << c.h;
    EXPECT_EQ(g.ys[9], c.h - 1);
  }
}

// OpenCV's TM_CCOEFF_NORMED on the same window and template is the oracle for
// every cell; the plain summation path must agree with the Fourier path.
TEST(GridCells, FourierPathAgreesWithDirectSumAndMatchTemplate) {
  const int w = 203, h = 157;
  const auto pair = testing::shifted_pair(w, h, 3, -2, 11);
  const GridGeometry g = grid_geometry(w, h);
  const cv::Mat src = testing::to_mat(pair.i0), ref = testing::to_mat(pair.i1);
  const auto grid = match_grid(pair.i0, pair.i1, g);
  const int ps = static_cast<int>(g.patch), R = static_cast<int>(g.radius);
  int compared = 0;
  for (std::size_t cell = 0; cell < kGridCells; ++cell) {
    const std::size_t row = cell / 10, col = cell % 10;
    const GridMatch fft = grid[cell];
    const GridMatch direct = match_grid_cell_direct(pair.i0, pair.i1, g, row, col);
    EXPECT_NEAR(fft.score, direct.score, 1e-5f) << "cell " << cell;
    EXPECT_EQ(fft.dx, direct.dx) << "cell " << cell;
    EXPECT_EQ(fft.dy, direct.dy) << "cell " << cell;

    const int top = std::max(std::min(static_cast<int>(g.ys[row]) - ps / 2, h - ps), 0);
    const int left = std::max(std::min(static_cast<int>(g.xs[col]) - ps / 2, w - ps), 0);
    const cv::Rect win(std::max(left - R, 0), std::max(top - R, 0), 0, 0);
    const cv::Rect window(win.x, win.y, std::min(w, left + ps + R) - win.x, std::min(h, top + ps + R) - win.y);
    if (window.width <= ps || window.height <= ps) {
      EXPECT_EQ(fft.score, 0.0f);
      continue;
    }
    cv::Mat scores;
    cv::matchTemplate(ref(window), src(cv::Rect(left, top, ps, ps)), scores, cv::TM_CCOEFF_NORMED);
    double best;
    cv::Point at;
    cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
    EXPECT_NEAR(fft.score, best, 1e-4) << "cell " << cell;
    EXPECT_EQ(fft.dx, static_cast<float>(at.x + window.x - left)) << "cell " << cell;
    EXPECT_EQ(fft.dy, static_cast<float>(at.y + window.y - top)) << "cell " << cell;
    ++compared;
  }
  EXPECT_GT(compared, 80);
  // Interior cells see the whole shift.
  EXPECT_EQ(grid[44].dx, 3.0f);
  EXPECT_EQ(grid[44].dy, -2.0f);
  EXPECT_GT(grid[44].score, 0.99f);
}

TEST(GridCells, UnmeasurableCellsScoreZero) {
  // A 16x16 pair: the window can never exceed the patch.
  const auto small = testing::shifted_pair(16, 16, 1, 1, 3);
  // A flat source: every template fails the contrast test.
  Gray8 flat(64, 64);
  std::fill(flat.bytes.begin(), flat.bytes.end(), std::uint8_t{90});
  const auto textured = testing::shifted_pair(64, 64, 0, 0, 4);
  for (std::size_t cell = 0; cell < kGridCells; ++cell) {
    const GridMatch a = match_grid_cell(small.i0, small.i1, grid_geometry(16, 16), cell / 10, cell % 10);
    const GridMatch b = match_grid_cell(flat, textured.i1, grid_geometry(64, 64), cell / 10, cell % 10);
    EXPECT_EQ(a.score, 0.0f) << cell;
    EXPECT_EQ(b.score, 0.0f) << cell;
    EXPECT_EQ(b.dx, 0.0f);
    EXPECT_EQ(b.dy, 0.0f);
  }
}

TEST(GridCells, OneMatcherBuildsEachWindowSizesPlansOnce) {
  const int w = 311, h = 229;
  const auto pair = testing::shifted_pair(w, h, 2, 1, 5);
  const GridGeometry g = grid_geometry(w, h);
  CellMatcher m;
  for (std::size_t cell = 0; cell < kGridCells; ++cell) {
    const GridMatch a = m.match(pair.i0, pair.i1, g, cell / 10, cell % 10);
    const GridMatch b = match_grid_cell(pair.i0, pair.i1, g, cell / 10, cell % 10);
    EXPECT_EQ(a.score, b.score) << "a reused plan changed cell " << cell;
  }
  // Windows are clipped only at the image border: at most three widths and
  // three heights, whatever the number of cells.
  EXPECT_LE(m.plan_count(), 9u);
}

TEST(GridMedian, UsableCellsOnly) {
  std::array<float, kGridCells> v{};
  std::array<std::uint8_t, kGridCells> use{};
  EXPECT_EQ(grid_median(v, use), 0.0f);  // none usable
  for (std::size_t i = 0; i < kGridCells; ++i) v[i] = 1000.0f;
  v[3] = 5.0f, v[10] = -1.0f, v[50] = 2.0f;
  use[3] = use[10] = use[50] = 1;
  EXPECT_EQ(grid_median(v, use), 2.0f);  // odd: the middle value
  v[99] = 4.0f;
  use[99] = 1;
  EXPECT_EQ(grid_median(v, use), 3.0f);  // even: mean of the two middle ones
}

}  // namespace
}  // namespace k4::color
