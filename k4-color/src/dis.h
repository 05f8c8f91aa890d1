#pragma once
// Dense optical flow by Dense Inverse Search: a coarse-to-fine pyramid, per
// level a sparse grid of 8x8 patches aligned by inverse-compositional
// Gauss-Newton, blended into a dense field, refined variationally and carried
// to the next finer level. The flow lives on the grid of I0 and points into
// I1: I1(x + ux, y + uy) matches I0(x, y).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mat.h"

namespace k4::color {

struct DisParams {
  std::optional<int> max_level;
  std::size_t finest_scale = 1;
  std::size_t patch_size = 8;
  std::size_t patch_stride = 3;
  std::size_t descent_iterations = 25;
  std::size_t refine_iterations = 5;
  float alpha = 20.0f;
  float gamma = 10.0f;
  float delta = 5.0f;
  float epsilon = 0.01f;
  bool spatial_propagation = true;
  // The vector forms of the patch search, densification and refinement, AVX2 at most, or
  // their plain loops (the same values every way).
  VectorPath vector_path = VectorPath::Auto;
};

struct Flow {
  Plane ux;
  Plane uy;
};

// One pyramid level: both images, I1 with a 16-pixel replicated border, and the
// Sobel gradients of I0.
struct DisLevel {
  static constexpr std::size_t kBorder = 16;
  Gray8 i0;
  Gray8 i1;
  Buffer<std::uint8_t> i1_padded;  // (w + 32) x (h + 32)
  Buffer<std::int16_t> gx;
  Buffer<std::int16_t> gy;
  std::size_t w = 0;
  std::size_t h = 0;

  std::size_t padded_stride() const { return w + 2 * kBorder; }
  // Fills the padded copy of I1 and the gradients from i0 and i1.
  void prepare();
};

// Which pyramid levels a pair of this size is processed on.
struct DisLevelRange {
  int coarsest = 0;
  int finest = 0;
  std::size_t patch_size = 8;
};
std::expected<DisLevelRange, std::string> dis_level_range(std::size_t width, std::size_t height,
                                                          const DisParams& params);

// Per-patch structure sums of one level, hs x ws each, row-major by patch row. These arrays,
// like the level's gradients, are sample blocks as planes are (mapped apart from the C heap
// from a few MiB on): freed, they leave the job's resident memory instead of the heap that
// held them.
struct PatchSums {
  std::size_t ws = 0, hs = 0;
  Buffer<float> sxx, syy, sxy, sx, sy;
};
void structure_sums(const DisLevel& level, std::size_t patch, std::size_t stride, PatchSums& out);

// Sparse flow of the patch grid, hs x ws each.
struct SparseFlow {
  Buffer<float> su, sv;
};

// Fills `sparse` from the dense flow ux, uy of the level. Only 8x8 patches are
// supported.
void patch_inverse_search(const DisLevel& level, const PatchSums& sums, const Plane& ux, const Plane& uy,
                          const DisParams& params, SparseFlow& sparse);

// Blends the patch displacements into a dense flow of the level's size.
void densify(const DisLevel& level, const PatchSums& sums, const SparseFlow& sparse, std::size_t patch,
             std::size_t stride, Plane& ux, Plane& uy, VectorPath path = VectorPath::Auto);

// The algorithm object: keeps its pyramid and working arrays between calls, so
// repeated flows of the same size allocate nothing new.
class VariationalRefinement;

class DisOpticalFlow {
 public:
  explicit DisOpticalFlow(DisParams params = {});
  ~DisOpticalFlow();
  DisOpticalFlow(DisOpticalFlow&&) noexcept;
  DisOpticalFlow& operator=(DisOpticalFlow&&) noexcept;
  std::expected<Flow, std::string> calc(const Gray8& i0, const Gray8& i1);
  // The same in two steps: the flow of the finest level processed, then (after the caller
  // may have dropped this object and its working arrays) carried to full size. calc is
  // exactly the two together.
  struct LevelFlow {
    Flow flow;
    int finest = 0;
  };
  std::expected<LevelFlow, std::string> calc_level(const Gray8& i0, const Gray8& i1);
  // The same taking the images over: they go as soon as the finest level processed is made
  // from them, before the pyramid's working arrays grow.
  std::expected<LevelFlow, std::string> calc_level(Gray8&& i0, Gray8&& i1);
  static Flow to_full_size(LevelFlow level_flow, std::size_t width, std::size_t height);
  const DisParams& params() const { return params_; }

 private:
  std::expected<LevelFlow, std::string> calc_level_of(const Gray8& i0, const Gray8& i1, Gray8* take0, Gray8* take1);

  DisParams params_;
  std::vector<DisLevel> levels_;
  PatchSums sums_;
  SparseFlow sparse_;
  std::unique_ptr<VariationalRefinement> refiner_;
};

std::expected<Flow, std::string> dis_flow(const Gray8& i0, const Gray8& i1, const DisParams& params);

}  // namespace k4::color
