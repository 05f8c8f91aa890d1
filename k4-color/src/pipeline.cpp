#include "pipeline.h"

#include <cmath>
#include <cstdio>
#include <functional>

#include "filters.h"
#include "global_transfer.h"
#include "guided.h"
#include "hybrid.h"
#include "parallel.h"
#include "remap.h"
#include "resize.h"

namespace k4::color {

namespace {

constexpr float kUsableScore = 0.4f;
constexpr std::size_t kMinUsableCells = 25;
constexpr double kStretchedAbove = 1.03;

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Unusable cells take the usable cells' median, then the grid is smoothed by
// a 3x3 median and the 3-tap Gaussian.
Plane smoothed_grid(const std::array<float, kGridCells>& values, const std::array<std::uint8_t, kGridCells>& usable) {
  const float median = grid_median(values, usable);
  Plane g(kGridSide, kGridSide);
  for (std::size_t i = 0; i < kGridCells; ++i) g.samples[i] = usable[i] ? values[i] : median;
  return sep_conv(median3x3(g), gaussian_kernel(3));
}

}  // namespace

GridAlignment align_to_reference(Image3& source, const ReferenceImage& reference, std::vector<std::string>& notes) {
  const std::size_t w = source.width, h = source.height;
  GridAlignment out;
  {
    const Gray8 gs = luma_plane(source), gr = reference.luma();
    out.cells = match_grid(gs, gr, grid_geometry(w, h));
  }
  std::array<std::uint8_t, kGridCells> usable{};
  std::array<float, kGridCells> dx{}, dy{};
  for (std::size_t i = 0; i < kGridCells; ++i) {
    usable[i] = out.cells[i].score > kUsableScore ? 1 : 0;
    out.usable += usable[i];
    dx[i] = out.cells[i].dx;
    dy[i] = out.cells[i].dy;
  }
  if (out.usable < kMinUsableCells) {
    notes.push_back("网格变形：可匹配的格子太少(" + std::to_string(out.usable) + "/100)，跳过");
    return out;
  }
  out.applied = true;
  out.dx = smoothed_grid(dx, usable);
  out.dy = smoothed_grid(dy, usable);
  apply_alignment(source, out);

  double sum = 0.0, mx_len = 0.0;
  for (std::size_t i = 0; i < kGridCells; ++i) {
    if (!usable[i]) continue;
    const double a = out.dx.samples[i], b = out.dy.samples[i];
    const double len = std::sqrt(a * a + b * b);
    sum += len;
    mx_len = std::max(mx_len, len);
  }
  out.mean_shift = sum / static_cast<double>(out.usable);
  out.max_shift = mx_len;
  notes.push_back("网格变形 10×10 · 平均 " + fixed(out.mean_shift, 2) + "px / 最大 " + fixed(out.max_shift, 2) +
                  "px · 可用格 " + std::to_string(out.usable) + "/100");
  return out;
}

void apply_alignment(Image3& source, const GridAlignment& alignment) {
  if (!alignment.applied) return;
  const std::size_t w = source.width, h = source.height;
  // The sampling maps, X = x - DX and Y = y - DY from the dense shifts, are made a band of rows
  // at a time and each channel resampled band by band into a plane of its own, so the warp
  // holds one plane beside the source's three.
  constexpr std::size_t kBand = 64;
  Plane mx, my, out_band;
  for (int c = 0; c < 3; ++c) {
    Plane out(w, h);
    for (std::size_t y0 = 0; y0 < h; y0 += kBand) {
      const std::size_t y1 = std::min(h, y0 + kBand);
      resize_bilinear_rows(alignment.dx, w, h, y0, y1, mx);
      resize_bilinear_rows(alignment.dy, w, h, y0, y1, my);
      detail::parallel_rows(y1 - y0, [&](std::size_t a, std::size_t b) {
        for (std::size_t r = a; r < b; ++r) {
          float* px = mx.row(r);
          float* py = my.row(r);
          const float fy = static_cast<float>(y0 + r);
          for (std::size_t x = 0; x < w; ++x) {
            px[x] = static_cast<float>(x) - px[x];
            py[x] = fy - py[x];
          }
        }
      }, detail::grain_for(w));
      remap_flow_into(source.channel(c), mx, my, out_band);
      std::copy_n(out_band.samples.data(), out_band.size(), out.row(y0));
    }
    source.channel(c) = std::move(out);
  }
}

std::expected<PipelineResult, std::string> run_color_pipeline(Image3 source, Image3 reference,
                                                              const PipelineOptions& options) {
  return run_color_pipeline(std::move(source), ReferenceImage(reference), options);
}

std::expected<PipelineResult, std::string> run_color_pipeline(Image3 source, const ReferenceImage& reference,
                                                              const PipelineOptions& options,
                                                              std::span<const std::uint8_t> source_rgba) {
  if (source.width != reference.width || source.height != reference.height) {
    return std::unexpected("两张图尺寸不同（" + std::to_string(source.width) + "×" + std::to_string(source.height) +
                           " / " + std::to_string(reference.width) + "×" + std::to_string(reference.height) +
                           "），本机校色只收同尺寸");
  }
  if (source.width < 16 || source.height < 16) return std::unexpected(std::string("图太小"));

  PipelineResult res;
  GridAlignment alignment;
  const double a = options.aspect_off > 0.0 ? options.aspect_off : 1.0;
  const bool stretched = a > kStretchedAbove;
  const std::string percent = fixed((a - 1.0) * 100.0, 1);

  if (options.align && !options.align_off) {
    if (stretched) {
      res.notes.push_back("跳过对齐 · 两张图长宽比差 " + percent + "%，参考图已被拉伸，不是可信基准");
    } else {
      alignment = align_to_reference(source, reference, res.notes);
    }
  }
  // The precise and global methods leave their source as it is, so the aligned source is still
  // the base when the corrected image is done; the hybrid method writes over it and hands it
  // over just before. Keeping no copy meanwhile saves planes at the peak.
  auto keep_base_of = [&](const Image3& aligned) {
    if (!options.want_base) return;
    if (options.base_as_rgba) res.base_rgba = image3_to_rgba(aligned);
    else res.base = aligned;
  };
  auto keep_base = [&] { keep_base_of(source); };

  if (options.color) {
    if (stretched && options.method != ColorMethod::Global) {
      const char* name = options.method == ColorMethod::Hybrid ? "混合判据" : "精准校色";
      res.notes.push_back("跳过校色 · 长宽比差 " + percent + "%，位置对不上（" + name + "按位置判内容有没有变）");
    } else {
      if (stretched) res.notes.emplace_back("比例对不上，已改用整体校色（它不看位置，对拉伸免疫）");
      if (options.method == ColorMethod::Hybrid) {
        std::function<void(Image3&)> remake;
        if (source_rgba.size() == source.width * source.height * 4)
          remake = [&, w = source.width, h = source.height](Image3& planes) {
            planes = std::move(*rgba_to_image3(w, h, source_rgba));
            apply_alignment(planes, alignment);
          };
        match_hybrid_in_place(source, reference, res.notes, remake, keep_base_of);
        res.result = std::move(source);
        return res;
      }
      Image3 corrected;
      switch (options.method) {
        case ColorMethod::Hybrid: break;
        case ColorMethod::Precise: corrected = match_precise(source, reference, res.notes); break;
        case ColorMethod::Global:
          // Its statistics read all three channels together.
          if (const Image3* planes = reference.planes()) corrected = match_global(source, *planes, res.notes);
          else corrected = match_global(source, reference.to_image3(), res.notes);
          break;
      }
      keep_base();
      source = std::move(corrected);
      res.result = std::move(source);
      return res;
    }
  }
  keep_base();
  res.result = std::move(source);
  return res;
}

}  // namespace k4::color
