#pragma once
// Planes and images of the colour library: the three value types every filter,
// resampler and colour method shares, their byte conversions and the
// element-wise operations.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace k4::color {

namespace detail {
// Large sample arrays are backed by huge pages where the system offers them:
// a fresh 4096x4096 plane otherwise costs 16k page faults, which on a busy
// machine take longer than the pixel pass that fills it.
void* allocate_samples(std::size_t bytes);
void free_samples(void* p, std::size_t bytes) noexcept;
}  // namespace detail

// Which loops a pass with vector forms runs: the widest the processor has, none wider than
// AVX2, or the plain ones they are all tested against.
enum class VectorPath { Auto, Avx2, Plain };

// Returns the large sample blocks kept for reuse to the system (one block of
// each size, 64 MiB at most, are kept for the next allocation).
void release_cached_samples();
// What the kept blocks hold at the moment.
std::size_t cached_sample_bytes();

// Sample storage whose resize() leaves values uninitialised: every producer
// writes each sample in a parallel pass anyway, and a serial zero fill of a
// 4096x4096 plane would cost as much as the pass itself.
template <class T>
struct UninitAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(detail::allocate_samples(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { detail::free_samples(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const UninitAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

template <class T>
using Buffer = std::vector<T, UninitAllocator<T>>;

struct Plane {
  std::size_t width = 0;
  std::size_t height = 0;
  Buffer<float> samples;

  Plane() = default;
  // Storage is left for the caller to fill.
  Plane(std::size_t w, std::size_t h) : width(w), height(h) { samples.resize(w * h); }
  Plane(std::size_t w, std::size_t h, float fill) : width(w), height(h), samples(w * h, fill) {}

  std::size_t size() const { return samples.size(); }
  float* row(std::size_t y) { return samples.data() + y * width; }
  const float* row(std::size_t y) const { return samples.data() + y * width; }
  float& at(std::size_t x, std::size_t y) { return samples[y * width + x]; }
  float at(std::size_t x, std::size_t y) const { return samples[y * width + x]; }
  bool same_size(const Plane& o) const { return width == o.width && height == o.height; }
  // New size, values left for the caller to fill; the storage is kept when it is large
  // enough, so a plane written again and again is not faulted in afresh each time.
  void reshape(std::size_t w, std::size_t h) {
    width = w;
    height = h;
    samples.resize(w * h);
  }
};

struct Image3 {
  Plane r, g, b;
  std::size_t width = 0;
  std::size_t height = 0;

  Image3() = default;
  Image3(std::size_t w, std::size_t h) : r(w, h), g(w, h), b(w, h), width(w), height(h) {}
  Plane& channel(int c) { return c == 0 ? r : (c == 1 ? g : b); }
  const Plane& channel(int c) const { return c == 0 ? r : (c == 1 ? g : b); }
};

struct Gray8 {
  std::size_t width = 0;
  std::size_t height = 0;
  Buffer<std::uint8_t> bytes;

  Gray8() = default;
  Gray8(std::size_t w, std::size_t h) : width(w), height(h) { bytes.resize(w * h); }
  std::uint8_t* row(std::size_t y) { return bytes.data() + y * width; }
  const std::uint8_t* row(std::size_t y) const { return bytes.data() + y * width; }
  std::uint8_t at(std::size_t x, std::size_t y) const { return bytes[y * width + x]; }
};

// Stops the job: mismatched sizes are a caller's programming error, never a
// consequence of pixel input.
[[noreturn]] void stop_size_mismatch();
void require_same_size(const Plane& a, const Plane& b);

// Float sample to byte: NaN is 0, then clamp to 0..255, then truncate.
inline std::uint8_t float_to_byte(float v) {
  // Written as two selects so that NaN (all comparisons false) falls to 0 and
  // the loop vectorises.
  v = v > 0.0f ? v : 0.0f;
  v = v < 255.0f ? v : 255.0f;
  return static_cast<std::uint8_t>(static_cast<int>(v));
}

Plane plane_from_vec(std::size_t width, std::size_t height, std::span<const float> samples);

std::expected<Image3, std::string> rgba_to_image3(std::size_t width, std::size_t height,
                                                  std::span<const std::uint8_t> rgba);
std::vector<std::uint8_t> image3_to_rgba(const Image3& img);
std::vector<std::uint8_t> image3_to_rgb8(const Image3& img);
Image3 rgb8_to_image3(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height);

// The reference of a colour job, only ever read: its planes, or the RGBA bytes it arrived as.
// Read from the bytes, a job holds one channel plane at a time beside them instead of three,
// and every value is the same, since a byte widened to float is exact.
class ReferenceImage {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): a set of planes is a reference as it stands.
  ReferenceImage(const Image3& planes) : width(planes.width), height(planes.height), planes_(&planes) {}
  // `rgba` holds width * height * 4 bytes (checked by the caller) and outlives the job.
  ReferenceImage(std::size_t w, std::size_t h, std::span<const std::uint8_t> rgba)
      : width(w), height(h), rgba_(rgba) {}

  std::size_t width = 0, height = 0;

  Gray8 luma() const;
  // Channel c (0 R, 1 G, 2 B) as a plane of its own.
  Plane channel(int c) const;
  // Runs f(const Plane&) on channel c: the plane itself where there are planes, otherwise one
  // made from the bytes for the call and gone after it.
  template <class F>
  decltype(auto) with_channel(int c, F&& f) const {
    if (planes_) return f(planes_->channel(c));
    const Plane p = channel(c);
    return f(p);
  }
  // All three planes (a copy where the reference is bytes).
  Image3 to_image3() const;
  const Image3* planes() const { return planes_; }
  std::span<const std::uint8_t> rgba() const { return rgba_; }

 private:
  const Image3* planes_ = nullptr;
  std::span<const std::uint8_t> rgba_;
};

// Stops the job unless every plane of the image has the reference's size.
void require_same_size(const Image3& image, const ReferenceImage& reference);

// Interleaved 8-bit pixels read as an image: `stride` bytes a pixel, R, G and B first (RGB8 or
// RGBA), rows without padding.
struct PixelBytes {
  const std::uint8_t* data = nullptr;
  std::size_t width = 0, height = 0, stride = 3;
};

Gray8 luma_plane(const Image3& img);
// The same of bytes: luma_plane of the planes they widen to.
Gray8 luma_plane(const PixelBytes& img);
Plane luma_f32(const Image3& img);
Plane gray8_to_plane(const Gray8& g);

Plane plane_sub(const Plane& a, const Plane& b);
Plane plane_average(const Plane& a, const Plane& b);
// The same three into a kept plane (reshaped to the input's size).
void gray8_to_plane_into(const Gray8& g, Plane& out);
void plane_sub_into(const Plane& a, const Plane& b, Plane& out);
void plane_average_into(const Plane& a, const Plane& b, Plane& out);
double plane_sum_f64(std::span<const float> samples);

}  // namespace k4::color
