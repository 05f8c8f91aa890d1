#pragma once
// Guided filter (edge-following low-pass) and the "precise" colour method that
// swaps the source's low frequencies for the reference's.

#include <functional>
#include <string>
#include <vector>

#include "mat.h"

namespace k4::color {

inline constexpr float kGuidedEps = 6.5025f;  // (0.01 * 255)^2 on the 0..255 scale

// Statistics of one guide, computed once and reused for every input filtered
// with it.
struct GuideStats {
  Plane guide;  // empty where the guide is the luma of `luma_of`
  // The image whose luma is the guide, made where it is read instead of kept as a plane; it
  // must outlive the statistics unchanged.
  const Image3* luma_of = nullptr;
  Plane mean_i;
  Plane var_i;  // local variance plus eps
  std::size_t radius = 0;
  float eps = kGuidedEps;
};

// Radius used by both colour methods: max(floor(min(w, h) * 0.0625), 4).
std::size_t guided_radius(std::size_t width, std::size_t height);

GuideStats local_variance(const Plane& guide, std::size_t radius);
// The same taking the guide over instead of copying it.
GuideStats local_variance(Plane&& guide, std::size_t radius);
// The same with luma_f32(image) as the guide, never held as a plane of its own; every value
// is the one the kept guide gives.
GuideStats local_variance_of_luma(const Image3& image, std::size_t radius);
Plane guided_filter(const GuideStats& stats, const Plane& p);
// The same on channel c of a reference, read straight from its bytes where it has no planes.
Plane guided_filter(const GuideStats& stats, const ReferenceImage& reference, int c);

// The filter is linear in its input, so the difference of two filtered channels is one
// filter of their difference: guided_filter(reference channel c - minus), equal to
// guided_filter(st, reference, c) - guided_filter(st, minus) up to float rounding, at half the
// passes and one plane fewer at its peak.
Plane guided_filter_difference(const GuideStats& stats, const ReferenceImage& reference, int c, const Plane& minus);

// The filter of p under the guide with the guide's statistics made in the same sweep: the
// values of guided_filter(local_variance(guide, radius), p), holding no plane but the result.
Plane guided_filter(const Plane& guide, const Plane& p, std::size_t radius);

// guided_filter_difference of all three channels at once under the luma of `source` (the
// values of guided_filter_difference(local_variance_of_luma(source, radius), reference, c,
// source.channel(c))), with the statistics made in the same sweep: beside its three result
// planes the filter holds only rings of rows, not the five planes of statistics and
// coefficients.
Image3 guided_filter_differences(const Image3& source, const ReferenceImage& reference, std::size_t radius);
// The same handed over a row at a time: emit(y, q) receives row y of the three channels (in
// order of bands, within a band from several threads at once); done(rows) runs after each band
// once no row of `source` before `rows` is read again, so the caller may write over them.
void guided_filter_difference_rows(const Image3& source, const ReferenceImage& reference, std::size_t radius,
                                   const std::function<void(std::size_t, const float* const[3])>& emit,
                                   const std::function<void(std::size_t)>& done = {});

// The same over a source given by its rows, for a caller that makes them as the sweep goes:
// row(c, y) points at the reference's width of samples of channel c in row y. prepare(end)
// runs on the calling thread before any row at or past the `end` of its previous call is read;
// from then on no row more than guided_rows_held(radius) rows before `end` is read again.
void guided_filter_difference_rows(const std::function<const float*(int, std::size_t)>& row,
                                   const std::function<void(std::size_t)>& prepare, const ReferenceImage& reference,
                                   std::size_t radius,
                                   const std::function<void(std::size_t, const float* const[3])>& emit,
                                   const std::function<void(std::size_t)>& done = {});
std::size_t guided_rows_held(std::size_t radius);

// The plain forms the streamed ones above are tested against: one box mean at a time, each
// through a plane of row sums in double.
GuideStats local_variance_reference(const Plane& guide, std::size_t radius);
Plane guided_filter_reference(const GuideStats& stats, const Plane& p);

Image3 match_precise(const Image3& source, const ReferenceImage& reference, std::vector<std::string>& notes);

}  // namespace k4::color
