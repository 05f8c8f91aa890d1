#pragma once
// Grid template matching: where each of 10x10 patches of the source lies in the
// reference, by zero-mean normalised correlation over a small search window.
// The correlation for every offset of a window comes from one Fourier product
// plus running box sums of the window instead of a direct search.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "mat.h"

namespace k4::color {

inline constexpr std::size_t kGridSide = 10;
inline constexpr std::size_t kGridCells = kGridSide * kGridSide;

struct GridMatch {
  float dx = 0.0f;     // where the source patch lies in the reference, relative
  float dy = 0.0f;     // to its own place in the source, in pixels
  float score = 0.0f;  // -1..1; 0 for a cell that could not be measured
};

// Patch size, search radius and the cell centres of an image size.
struct GridGeometry {
  std::size_t width = 0, height = 0;
  std::size_t patch = 0;   // ps = min(max(m / 12, 16), w, h)
  std::size_t radius = 0;  // R = max(floor(0.02 m), 4)
  std::array<std::size_t, kGridSide> xs{}, ys{};
};
GridGeometry grid_geometry(std::size_t width, std::size_t height);

// One matcher per worker thread: it keeps the transform plans of every padded
// window size it has met and its work buffers, so the cells of one grid (which
// share at most a handful of window sizes) build each plan once.
class CellMatcher {
 public:
  CellMatcher();
  ~CellMatcher();
  CellMatcher(CellMatcher&&) noexcept;
  CellMatcher& operator=(CellMatcher&&) noexcept;

  GridMatch match(const Gray8& src, const Gray8& ref, const GridGeometry& g, std::size_t row, std::size_t col);

  // Plans built so far (one set per distinct padded window size).
  std::size_t plan_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One cell with a matcher of its own (tests and one-off use).
GridMatch match_grid_cell(const Gray8& src, const Gray8& ref, const GridGeometry& g, std::size_t row,
                          std::size_t col);

// All 100 cells in parallel, in cell order (cell = row * 10 + column).
std::array<GridMatch, kGridCells> match_grid(const Gray8& src, const Gray8& ref, const GridGeometry& g);

// Median of the usable cells' values in cell order: odd count the middle value,
// even count the mean of the two middle ones, none 0.
float grid_median(std::span<const float, kGridCells> values, std::span<const std::uint8_t, kGridCells> usable);

// Correlation of the patch placed at every offset (x, y) of the window by plain
// summation, with the same normalisation and guard as the Fourier path; the
// test oracle for it.
GridMatch match_grid_cell_direct(const Gray8& src, const Gray8& ref, const GridGeometry& g, std::size_t row,
                                 std::size_t col);

}  // namespace k4::color
