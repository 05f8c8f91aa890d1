#pragma once
// Hybrid correction ("混合判据"), the default colour method: the precise
// method's low-frequency replacement, weighted per pixel by how much the
// generated content is still the reference's (colour distance, local structure
// after optical-flow alignment, detail energy), so that regions the generator
// replaced keep their own colours.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "mat.h"

namespace k4::color {

// Filter sizes derived from the short edge m.
struct HybridSizes {
  std::size_t k1 = 0;  // high-pass blur of 2 * k1 + 1 taps
  std::size_t k2 = 0;  // structure blur
  std::size_t kc = 0;  // weight blur
  std::size_t k3 = 0;  // detail-energy blur
  std::size_t r = 0;   // guided-filter radius
};
HybridSizes hybrid_sizes(std::size_t width, std::size_t height);

// Never fails: without a usable optical flow it returns the source unchanged
// with a note, because the weights need positions.
// The reference is taken by value: its planes go as soon as they have been read, which a
// caller that moves it in gets as lower peak memory.
Image3 match_hybrid(const Image3& source, Image3 reference, std::vector<std::string>& notes);
// The same on a reference read one channel at a time.
Image3 match_hybrid(const Image3& source, const ReferenceImage& reference, std::vector<std::string>& notes);
// The same written over the source; before_correction(source) runs once the aligned source is
// no longer needed as it is, just before the correction is written over it (also when the
// flow fails and nothing is).
void match_hybrid_in_place(Image3& source, const ReferenceImage& reference, std::vector<std::string>& notes,
                           const std::function<void(const Image3&)>& before_correction = {});

// A source made where it is read instead of kept as planes (the aligned source of a job,
// warped from the bytes it arrived in): make(y0, y1, r, g, b) writes rows [y0, y1) of the three
// channels, `width` samples a row, one row after another. It runs on several threads at once,
// each for rows of its own.
struct MadeRows {
  std::size_t width = 0, height = 0;
  std::function<void(std::size_t, std::size_t, float*, float*, float*)> make;
};
// The same method over such a source, holding none of its planes: each corrected row goes to
// emit(y, r, g, b) (in order of bands, within a band from several threads at once), after
// before_correction has run. False, with nothing emitted and the note said, where the flow
// fails and the source stands as it is.
bool match_hybrid_rows(const MadeRows& source, const ReferenceImage& reference, std::vector<std::string>& notes,
                       const std::function<void(std::size_t, const float*, const float*, const float*)>& emit,
                       const std::function<void()>& before_correction = {});

// The plain form the method above is tested against: every step of the method over whole
// planes, one after another, with the plain loops of each filter, the flow carried to full
// size and the reference as three planes.
Image3 match_hybrid_reference(const Image3& source, const ReferenceImage& reference, std::vector<std::string>& notes);

// The element of rank floor((n - 1) * (p / 100)) in ascending order, by
// selection (no sort, no copy); 0 for an empty run.
double percentile(std::span<const float> values, double p);

// The plain reference of percentile: nth_element on a copy.
double percentile_reference(std::span<const float> values, double p);

// Weight 1 up to a difference of 11.2, 0 from 28 on, linear between.
inline float ramp_weight(float d) {
  float w = 1.0f - (d - 11.2f) / 16.8f;
  w = w > 0.0f ? w : 0.0f;
  return w < 1.0f ? w : 1.0f;
}

// Mean absolute difference of the three channel pairs.
Plane color_difference(const Image3& a, const Image3& b);

// The image minus its Gaussian blur of 2 * k1 + 1 taps, per channel.
Image3 high_pass(Image3 img, std::size_t k1);

// sqrt(max(G_k3(L * L), 0)) with L the float luma of a high-pass image.
Plane detail_energy(const Image3& high, std::size_t k3);
// detail_energy(high_pass(smooth, k1), k3), the same values, holding no more than the
// smoothed image and one plane of scratch: the high-pass channels go as their luma is made.
Plane detail_energy_of_smoothed(Image3 smooth, std::size_t k1, std::size_t k3);
// The same of a smoothed image held as interleaved RGB8 (the bilateral filter's values are
// whole numbers): one channel plane at a time is made from the bytes.
Plane detail_energy_of_smoothed(const PixelBytes& smooth, std::size_t k1, std::size_t k3);

}  // namespace k4::color
