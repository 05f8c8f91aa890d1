#include "mat.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>

#include "parallel.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace k4::color {

using detail::grain_for;
using detail::parallel_rows;

namespace detail {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeFrom = std::size_t{4} << 20;
// Arrays from a quarter of a MiB up are mapped blocks too (of whole pages below kHugeFrom). In
// the C heap, once the allocator's mapping threshold has risen past them (it follows the
// largest block freed, up to 32 MiB, and image codecs free such blocks), the flow's coarser
// levels and patch arrays stayed behind in the heaps of the pool's threads when freed:
// resident through the rest of the job, where its peak is.
constexpr std::size_t kMappedFrom = std::size_t{256} << 10;
constexpr std::size_t kPage = std::size_t{4} << 10;
// Freed large blocks kept for the next plane of the same size. A colour job
// allocates dozens of equally sized planes one after another; without reuse
// every one of them is faulted in and zeroed by the kernel again, which on
// this kind of machine costs about as much as the pixel work. What is kept is
// capped at 64 MiB, so at 4096x4096 one plane sits idle at the job's peak at
// most, and the colour command gives them back after each job.
constexpr std::size_t kCacheCap = std::size_t{64} << 20;
constexpr std::size_t kSameSizeBlocks = 4;

// Large blocks are mapped from the system directly, never taken from the C heap: a freed
// block then goes back at once, whereas the heap keeps what it once grew to (blocks just
// under its mapping threshold stayed resident after a job, hundreds of megabytes at 4096²).
void* map_block(std::size_t rounded) {
#if defined(__linux__)
  if (rounded < kHugeFrom) {
    void* p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  // Mapped with one huge page to spare, then trimmed to a huge-page boundary, so the
  // kernel can back the block with huge pages.
  const std::size_t span = rounded + kHugePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (base + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > base) ::munmap(raw, aligned - base);
  const std::uintptr_t end = base + span, used = aligned + rounded;
  if (end > used) ::munmap(reinterpret_cast<void*>(used), end - used);
  void* p = reinterpret_cast<void*>(aligned);
  // Advice only: without transparent huge pages this is a no-op.
  ::madvise(p, rounded, MADV_HUGEPAGE);
  return p;
#else
  return std::aligned_alloc(rounded < kHugeFrom ? kPage : kHugePage, rounded);
#endif
}

void unmap_block(void* p, std::size_t rounded) noexcept {
#if defined(__linux__)
  ::munmap(p, rounded);
#else
  (void)rounded;
  std::free(p);
#endif
}

// Kept blocks never raise the memory a job reaches: a block is kept only while the blocks in
// use and those kept stay within the most that has been in use at once, and kept blocks of
// other sizes are given back before a new block would take the sum past it. Reuse then
// saves the faults of a pass, and the high-water mark stays the planes' own.
struct BlockCache {
  std::mutex lock;
  std::vector<std::pair<std::size_t, void*>> blocks;
  std::size_t bytes = 0;    // kept
  std::size_t in_use = 0;   // mapped and handed out
  std::size_t most_in_use = 0;

  void evict_front() {
    unmap_block(blocks.front().second, blocks.front().first);
    bytes -= blocks.front().first;
    blocks.erase(blocks.begin());
  }
  void* take(std::size_t size) {
    std::lock_guard g(lock);
    for (std::size_t i = blocks.size(); i-- > 0;)
      if (blocks[i].first == size) {
        void* p = blocks[i].second;
        blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(i));
        bytes -= size;
        handed_out(size);
        return p;
      }
    // A new block: kept ones that would sit beside it above the mark go first.
    while (!blocks.empty() && bytes + in_use + size > most_in_use) evict_front();
    return nullptr;
  }
  void handed_out(std::size_t size) {
    in_use += size;
    most_in_use = std::max(most_in_use, in_use);
  }
  void mapped(std::size_t size) {
    std::lock_guard g(lock);
    handed_out(size);
  }
  bool give(void* p, std::size_t size) {
    std::lock_guard g(lock);
    in_use -= std::min(in_use, size);
    if (size > kCacheCap) return false;
    // A few blocks of a size: a pass often frees several planes of the image's size at once
    // and the next one takes them again; the cap still bounds what sits idle.
    std::size_t same = 0;
    for (const auto& b : blocks) same += b.first == size ? 1 : 0;
    if (same >= kSameSizeBlocks) return false;
    if (bytes + size + in_use > most_in_use) return false;
    while (bytes + size > kCacheCap && !blocks.empty()) evict_front();
    blocks.emplace_back(size, p);
    bytes += size;
    return true;
  }
  // Gives every kept block back and starts the mark again from what is in use.
  void clear() {
    std::lock_guard g(lock);
    while (!blocks.empty()) evict_front();
    most_in_use = in_use;
  }
  std::size_t kept() {
    std::lock_guard g(lock);
    return bytes;
  }
  ~BlockCache() {
    for (auto& b : blocks) unmap_block(b.second, b.first);
  }
};

BlockCache& block_cache() {
  static BlockCache c;
  return c;
}

std::size_t rounded_block(std::size_t bytes) {
  const std::size_t unit = bytes >= kHugeFrom ? kHugePage : kPage;
  return (bytes + unit - 1) / unit * unit;
}
}  // namespace

void* allocate_samples(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes >= kMappedFrom) {
    const std::size_t rounded = rounded_block(bytes);
    if (void* p = block_cache().take(rounded)) return p;
    void* p = map_block(rounded);
    if (!p) throw std::bad_alloc();
    block_cache().mapped(rounded);
    return p;
  }
  void* p = std::malloc(bytes);
  if (!p) throw std::bad_alloc();
  return p;
}

void free_samples(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes >= kMappedFrom) {
    const std::size_t rounded = rounded_block(bytes);
    if (!block_cache().give(p, rounded)) unmap_block(p, rounded);
    return;
  }
  std::free(p);
}

}  // namespace detail

void release_cached_samples() { detail::block_cache().clear(); }

std::size_t cached_sample_bytes() { return detail::block_cache().kept(); }

void stop_size_mismatch() { throw std::logic_error("Plane 尺寸不一致"); }

void require_same_size(const Plane& a, const Plane& b) {
  if (!a.same_size(b)) stop_size_mismatch();
}

Plane plane_from_vec(std::size_t width, std::size_t height, std::span<const float> samples) {
  if (samples.size() != width * height) throw std::logic_error("Plane 尺寸不对");
  Plane p(width, height);
  std::copy(samples.begin(), samples.end(), p.samples.begin());
  return p;
}

std::expected<Image3, std::string> rgba_to_image3(std::size_t width, std::size_t height,
                                                  std::span<const std::uint8_t> rgba) {
  const std::size_t n = width * height * 4;
  if (rgba.size() != n) {
    return std::unexpected("图片字节数不对：" + std::to_string(width) + "×" + std::to_string(height) +
                           " 应为 " + std::to_string(n) + "，实际 " + std::to_string(rgba.size()));
  }
  Image3 img(width, height);
  const std::size_t count = width * height;
  const std::uint8_t* src = rgba.data();
  for (int c = 0; c < 3; ++c) {
    float* dst = img.channel(c).samples.data();
    parallel_rows(count, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) dst[i] = static_cast<float>(src[i * 4 + c]);
    }, 65536);
  }
  return img;
}

std::vector<std::uint8_t> image3_to_rgba(const Image3& img) {
  const std::size_t count = img.width * img.height;
  std::vector<std::uint8_t> out(count * 4, 255);
  const float* r = img.r.samples.data();
  const float* g = img.g.samples.data();
  const float* b = img.b.samples.data();
  std::uint8_t* o = out.data();
  parallel_rows(count, [&](std::size_t s, std::size_t e) {
    const float* __restrict pr = r;  // as in luma_plane
    const float* __restrict pg = g;
    const float* __restrict pb = b;
    std::uint8_t* __restrict po = o;
    for (std::size_t i = s; i < e; ++i) {
      po[i * 4 + 0] = float_to_byte(pr[i]);
      po[i * 4 + 1] = float_to_byte(pg[i]);
      po[i * 4 + 2] = float_to_byte(pb[i]);
    }
  }, 65536);
  return out;
}

std::vector<std::uint8_t> image3_to_rgb8(const Image3& img) {
  const std::size_t count = img.width * img.height;
  std::vector<std::uint8_t> out(count * 3);
  const float* r = img.r.samples.data();
  const float* g = img.g.samples.data();
  const float* b = img.b.samples.data();
  std::uint8_t* o = out.data();
  parallel_rows(count, [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i) {
      o[i * 3 + 0] = float_to_byte(r[i]);
      o[i * 3 + 1] = float_to_byte(g[i]);
      o[i * 3 + 2] = float_to_byte(b[i]);
    }
  }, 65536);
  return out;
}

Image3 rgb8_to_image3(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height) {
  const std::size_t count = width * height;
  if (rgb.size() != count * 3) throw std::logic_error("Plane 尺寸不对");
  Image3 img(width, height);
  const std::uint8_t* src = rgb.data();
  float* r = img.r.samples.data();
  float* g = img.g.samples.data();
  float* b = img.b.samples.data();
  parallel_rows(count, [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i) {
      r[i] = src[i * 3 + 0];
      g[i] = src[i * 3 + 1];
      b[i] = src[i * 3 + 2];
    }
  }, 65536);
  return img;
}

static void require_image_planes(const Image3& img) {
  if (!img.r.same_size(img.g) || !img.r.same_size(img.b)) stop_size_mismatch();
}

void require_same_size(const Image3& image, const ReferenceImage& reference) {
  if (const Image3* planes = reference.planes()) {
    for (int c = 0; c < 3; ++c) require_same_size(image.channel(c), planes->channel(c));
    return;
  }
  for (int c = 0; c < 3; ++c)
    if (image.channel(c).width != reference.width || image.channel(c).height != reference.height)
      stop_size_mismatch();
}

Gray8 ReferenceImage::luma() const {
  if (planes_) return luma_plane(*planes_);
  Gray8 out(width, height);
  const std::uint8_t* src = rgba_.data();
  std::uint8_t* o = out.bytes.data();
  parallel_rows(width * height, [&](std::size_t s, std::size_t e) {
    const std::uint8_t* __restrict ps = src;
    std::uint8_t* __restrict po = o;
    for (std::size_t i = s; i < e; ++i) {
      const std::uint32_t r8 = ps[i * 4], g8 = ps[i * 4 + 1], b8 = ps[i * 4 + 2];
      po[i] = static_cast<std::uint8_t>((r8 * 4899u + g8 * 9617u + b8 * 1868u + 8192u) >> 14);
    }
  }, 65536);
  return out;
}

Plane ReferenceImage::channel(int c) const {
  if (planes_) return planes_->channel(c);
  Plane p(width, height);
  const std::uint8_t* src = rgba_.data();
  float* dst = p.samples.data();
  parallel_rows(width * height, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) dst[i] = static_cast<float>(src[i * 4 + static_cast<std::size_t>(c)]);
  }, 65536);
  return p;
}

Image3 ReferenceImage::to_image3() const {
  if (planes_) return *planes_;
  Image3 img;
  img.width = width;
  img.height = height;
  for (int c = 0; c < 3; ++c) img.channel(c) = channel(c);
  return img;
}

Gray8 luma_plane(const Image3& img) {
  require_image_planes(img);
  Gray8 out(img.r.width, img.r.height);
  const std::size_t count = out.width * out.height;
  const float* r = img.r.samples.data();
  const float* g = img.g.samples.data();
  const float* b = img.b.samples.data();
  std::uint8_t* o = out.bytes.data();
  parallel_rows(count, [&](std::size_t s, std::size_t e) {
    // Local copies: a byte store may alias anything, so pointers read through the capture
    // would be loaded again after every store and the loop would not vectorise.
    const float* __restrict pr = r;
    const float* __restrict pg = g;
    const float* __restrict pb = b;
    std::uint8_t* __restrict po = o;
    for (std::size_t i = s; i < e; ++i) {
      const std::uint32_t r8 = float_to_byte(pr[i]);
      const std::uint32_t g8 = float_to_byte(pg[i]);
      const std::uint32_t b8 = float_to_byte(pb[i]);
      po[i] = static_cast<std::uint8_t>((r8 * 4899u + g8 * 9617u + b8 * 1868u + 8192u) >> 14);
    }
  }, 65536);
  return out;
}

Gray8 luma_plane(const PixelBytes& img) {
  Gray8 out(img.width, img.height);
  const std::uint8_t* src = img.data;
  const std::size_t stride = img.stride;
  std::uint8_t* o = out.bytes.data();
  parallel_rows(img.width * img.height, [&](std::size_t s, std::size_t e) {
    const std::uint8_t* __restrict ps = src;
    std::uint8_t* __restrict po = o;
    for (std::size_t i = s; i < e; ++i) {
      const std::uint32_t r8 = ps[i * stride], g8 = ps[i * stride + 1], b8 = ps[i * stride + 2];
      po[i] = static_cast<std::uint8_t>((r8 * 4899u + g8 * 9617u + b8 * 1868u + 8192u) >> 14);
    }
  }, 65536);
  return out;
}

Plane luma_f32(const Image3& img) {
  require_image_planes(img);
  Plane out(img.r.width, img.r.height);
  const std::size_t count = out.size();
  const float* r = img.r.samples.data();
  const float* g = img.g.samples.data();
  const float* b = img.b.samples.data();
  float* o = out.samples.data();
  parallel_rows(count, [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i) o[i] = (r[i] * 0.299f + g[i] * 0.587f) + b[i] * 0.114f;
  }, 65536);
  return out;
}

void gray8_to_plane_into(const Gray8& g, Plane& out) {
  out.reshape(g.width, g.height);
  const std::uint8_t* s = g.bytes.data();
  float* o = out.samples.data();
  parallel_rows(out.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) o[i] = s[i];
  }, 65536);
}

Plane gray8_to_plane(const Gray8& g) {
  Plane out;
  gray8_to_plane_into(g, out);
  return out;
}

void plane_sub_into(const Plane& a, const Plane& b, Plane& out) {
  require_same_size(a, b);
  out.reshape(a.width, a.height);
  const float* pa = a.samples.data();
  const float* pb = b.samples.data();
  float* o = out.samples.data();
  parallel_rows(out.size(), [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i) o[i] = pa[i] - pb[i];
  }, 65536);
}

Plane plane_sub(const Plane& a, const Plane& b) {
  Plane out;
  plane_sub_into(a, b, out);
  return out;
}

void plane_average_into(const Plane& a, const Plane& b, Plane& out) {
  require_same_size(a, b);
  out.reshape(a.width, a.height);
  const float* pa = a.samples.data();
  const float* pb = b.samples.data();
  float* o = out.samples.data();
  parallel_rows(out.size(), [&](std::size_t s, std::size_t e) {
    for (std::size_t i = s; i < e; ++i) o[i] = pa[i] * 0.5f + pb[i] * 0.5f;
  }, 65536);
}

Plane plane_average(const Plane& a, const Plane& b) {
  Plane out;
  plane_average_into(a, b, out);
  return out;
}

double plane_sum_f64(std::span<const float> samples) {
  // Fixed chunks summed in parallel, then combined pairwise: the value depends
  // only on the input, never on how many threads ran or how work was stolen.
  constexpr std::size_t kChunk = 32768;
  const std::size_t n = samples.size();
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  if (chunks <= 1) {
    double acc = -0.0;
    for (float v : samples) acc += static_cast<double>(v);
    return acc;
  }
  std::vector<double> partial(chunks);
  const float* p = samples.data();
  parallel_rows(chunks, [&](std::size_t b, std::size_t e) {
    for (std::size_t c = b; c < e; ++c) {
      const std::size_t lo = c * kChunk;
      const std::size_t hi = std::min(n, lo + kChunk);
      double acc = -0.0;
      for (std::size_t i = lo; i < hi; ++i) acc += static_cast<double>(p[i]);
      partial[c] = acc;
    }
  });
  for (std::size_t step = 1; step < chunks; step *= 2)
    for (std::size_t i = 0; i + step < chunks; i += 2 * step) partial[i] += partial[i + step];
  return partial[0];
}

}  // namespace k4::color
