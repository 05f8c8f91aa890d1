#pragma once
// Row-stripe parallelism on oneTBB shared by every pixel pass of the library.

#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace k4::color::detail {

// Runs body(begin, end) over [0, n) split into stripes. min_grain keeps tiny
// images from paying scheduling costs; the split never changes results, because
// every output element is computed from read-only inputs by one worker.
template <class Body>
void parallel_rows(std::size_t n, Body&& body, std::size_t min_grain = 1) {
  if (n == 0) return;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, min_grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// Grain in rows so that one task handles roughly `target` samples.
inline std::size_t grain_for(std::size_t row_len, std::size_t target = 16384) {
  if (row_len == 0) return 1;
  std::size_t g = target / row_len;
  return g == 0 ? 1 : g;
}

// Clamp for a signed index into [0, n-1].
inline std::ptrdiff_t clamp_index(std::ptrdiff_t i, std::ptrdiff_t n) {
  return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

// Mirror about the edge sample without repeating it, repeated until inside.
inline std::ptrdiff_t reflect101(std::ptrdiff_t i, std::ptrdiff_t n) {
  if (n <= 1) return 0;
  const std::ptrdiff_t period = 2 * (n - 1);
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - i;
}

}  // namespace k4::color::detail
