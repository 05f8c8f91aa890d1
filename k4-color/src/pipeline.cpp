/*
 * Takes a source and a reference of equal size, shifts the source onto the reference's geometry
 * and corrects its colours, starting from either float planes or RGBA bytes. Both routes check the
 * sizes, measure a grid of shifts on luma, warp by it and then hand over to the colour method,
 * adding notes as they go. A GridAlignment carries the measurement from one step to the next, and
 * its applied flag decides whether a warp happens at all. The plane route warps the source in
 * place. The hybrid byte route keeps the bytes untouched and has aligned_rows make warped rows
 * whenever they are read, so the bytes and the alignment must stay alive until the last read.
 */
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

// A cell has to score above this, so one at exactly 0.4f counts as unusable.
constexpr float kUsableScore = 0.4f;
// With 25 usable cells the warp goes ahead; with 24 it is dropped and the source keeps its
// geometry.
constexpr std::size_t kMinUsableCells = 25;
// An aspect ratio of 1.05 is stretched and reported as 5.0%, while exactly 1.03 still passes.
constexpr double kStretchedAbove = 1.03;

// Gives 1.5 at two decimals as "1.50". snprintf cuts the text at 63 characters instead of running
// past the buffer.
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
  // The gaps are filled before filtering because both filters mix neighbouring cells, so a
  // rejected cell's shift would otherwise leak into the good cells around it.
  for (std::size_t i = 0; i < kGridCells; ++i) g.samples[i] = usable[i] ? values[i] : median;
  // The median goes first: it drops a lone outlier, which the Gaussian would spread over its
  // neighbours.
  return sep_conv(median3x3(g), gaussian_kernel(3));
}

}  // namespace

// The luma is taken before the warp, so the shifts describe the source as it came in. When too few
// cells match, apply_alignment returns at once and the source is unchanged.
GridAlignment align_to_reference(Image3& source, const ReferenceImage& reference, std::vector<std::string>& notes) {
  GridAlignment out = measure_alignment(luma_plane(source), reference, notes);
  apply_alignment(source, out);
  return out;
}

// Matches both lumas cell by cell and turns the usable shifts into two smoothed grids. The
// geometry comes from the source luma alone, so the reference must have the same size. On the
// early return the cells and the usable count are filled in, but applied stays false and dx and dy
// stay empty.
GridAlignment measure_alignment(const Gray8& gs, const ReferenceImage& reference, std::vector<std::string>& notes) {
  GridAlignment out;
  {
    // The inner block frees the reference luma as soon as the cells are matched.
    const Gray8 gr = reference.luma();
    out.cells = match_grid(gs, gr, grid_geometry(gs.width, gs.height));
  }
  std::array<std::uint8_t, kGridCells> usable{};
  std::array<float, kGridCells> dx{}, dy{};
  for (std::size_t i = 0; i < kGridCells; ++i) {
    // A NaN score fails the comparison and so makes its cell unusable.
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

  double sum = 0.0, mx_len = 0.0;
  for (std::size_t i = 0; i < kGridCells; ++i) {
    // The statistics skip the filled-in cells but read the smoothed grids, so the note reports
    // shifts the warp really uses, not the raw matches. Smoothed shifts of 3 and 4 count as a
    // length of 5.
    if (!usable[i]) continue;
    const double a = out.dx.samples[i], b = out.dy.samples[i];
    const double len = std::sqrt(a * a + b * b);
    sum += len;
    mx_len = std::max(mx_len, len);
  }
  // The early return above guarantees a divisor of at least 25.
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
  // The maps are computed again for each channel; that costs time, but no full-size map is ever
  // held.
  for (int c = 0; c < 3; ++c) {
    Plane out(w, h);
    for (std::size_t y0 = 0; y0 < h; y0 += kBand) {
      // The last band may be short: 100 rows are done as 0 to 64 and 64 to 100.
      const std::size_t y1 = std::min(h, y0 + kBand);
      // At this point mx and my hold shifts, not coordinates; the loop below converts them in
      // place. Their row 0 is image row y0.
      resize_bilinear_rows(alignment.dx, w, h, y0, y1, mx);
      resize_bilinear_rows(alignment.dy, w, h, y0, y1, my);
      detail::parallel_rows(y1 - y0, [&](std::size_t a, std::size_t b) {
        for (std::size_t r = a; r < b; ++r) {
          float* px = mx.row(r);
          float* py = my.row(r);
          const float fy = static_cast<float>(y0 + r);
          for (std::size_t x = 0; x < w; ++x) {
            // The shift is subtracted because the map says where to read: with a shift of 1.5,
            // output column 10 reads source column 8.5.
            px[x] = static_cast<float>(x) - px[x];
            py[x] = fy - py[x];
          }
        }
      }, detail::grain_for(w));
      // The whole channel is passed, not just the band, since shifted coordinates can point to
      // rows outside it. out_band takes the size of the maps, so the copy below covers exactly
      // this band.
      remap_flow_into(source.channel(c), mx, my, out_band);
      std::copy_n(out_band.samples.data(), out_band.size(), out.row(y0));
    }
    // The channel is replaced after its last band, because later bands still read the unwarped
    // samples.
    source.channel(c) = std::move(out);
  }
}

std::expected<PipelineResult, std::string> run_color_pipeline(Image3 source, Image3 reference,
                                                              const PipelineOptions& options) {
  // The ReferenceImage points at the reference parameter, which lives until this call returns.
  return run_color_pipeline(std::move(source), ReferenceImage(reference), options);
}

std::expected<PipelineResult, std::string> run_color_pipeline(Image3 source, const ReferenceImage& reference,
                                                              const PipelineOptions& options) {
  if (source.width != reference.width || source.height != reference.height) {
    return std::unexpected("两张图尺寸不同（" + std::to_string(source.width) + "×" + std::to_string(source.height) +
                           " / " + std::to_string(reference.width) + "×" + std::to_string(reference.height) +
                           "），本机校色只收同尺寸");
  }
  if (source.width < 16 || source.height < 16) return std::unexpected(std::string("图太小"));

  PipelineResult res;
  GridAlignment alignment;
  // Zero, negative and NaN ratios all end up as 1.0, which counts as not stretched.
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
    // At most one of the two base fields is filled; without want_base both stay empty.
    if (!options.want_base) return;
    if (options.base_as_rgba) res.base_rgba = image3_to_rgba(aligned);
    else res.base = aligned;
  };
  auto keep_base = [&] { keep_base_of(source); };

  if (options.color) {
    // The global method is let through although the positions do not match, since it does not
    // compare by position.
    if (stretched && options.method != ColorMethod::Global) {
      const char* name = options.method == ColorMethod::Hybrid ? "混合判据" : "精准校色";
      res.notes.push_back("跳过校色 · 长宽比差 " + percent + "%，位置对不上（" + name + "按位置判内容有没有变）");
    } else {
      if (stretched) res.notes.emplace_back("比例对不上，已改用整体校色（它不看位置，对拉伸免疫）");
      if (options.method == ColorMethod::Hybrid) {
        // The base is left to the callback here: once this call returns, source holds the
        // corrected image, so keep_base could no longer store the aligned one.
        match_hybrid_in_place(source, reference, res.notes, keep_base_of);
        res.result = std::move(source);
        return res;
      }
      Image3 corrected;
      switch (options.method) {
        // Hybrid has already returned above; the case keeps the switch complete over the enum.
        case ColorMethod::Hybrid: break;
        case ColorMethod::Precise: corrected = match_precise(source, reference, res.notes); break;
        case ColorMethod::Global:
          // Its statistics read all three channels together.
          if (const Image3* planes = reference.planes()) corrected = match_global(source, *planes, res.notes);
          else corrected = match_global(source, reference.to_image3(), res.notes);
          break;
      }
      // This has to come before the move below, which overwrites the aligned source.
      keep_base();
      source = std::move(corrected);
      res.result = std::move(source);
      return res;
    }
  }
  // Reached when colour is off or was skipped; result and base are then the same aligned or
  // untouched image.
  keep_base();
  res.result = std::move(source);
  return res;
}

MadeRows aligned_rows(std::span<const std::uint8_t> source_rgba, std::size_t width, std::size_t height,
                      const GridAlignment& alignment) {
  MadeRows rows;
  rows.width = width;
  rows.height = height;
  const PixelBytes src{source_rgba.data(), width, height, 4};
  // make fills three tightly packed blocks of (y1 - y0) * w floats. The lambda copies the small
  // pixel view but holds the alignment by reference.
  rows.make = [src, &alignment](std::size_t y0, std::size_t y1, float* r, float* g, float* b) {
    const std::size_t w = src.width;
    if (!alignment.applied) {
      for (std::size_t i = 0, n = (y1 - y0) * w; i < n; ++i) {
        // Source pixels sit four bytes apart and alpha is skipped: with w = 100, y0 = 2 and i = 5
        // this is pixel 205, at byte 820.
        const std::uint8_t* p = src.data + (y0 * w + i) * 4;
        r[i] = p[0];
        g[i] = p[1];
        b[i] = p[2];
      }
      return;
    }
    // As apply_alignment makes them: the dense shifts of the rows, then X = x - DX, Y = y - DY.
    Plane mx, my;
    // The maps are local to the call, so several workers can run make at once, as rows_to_rgba
    // does.
    resize_bilinear_rows(alignment.dx, w, src.height, y0, y1, mx);
    resize_bilinear_rows(alignment.dy, w, src.height, y0, y1, my);
    for (std::size_t y = y0; y < y1; ++y) {
      float* px = mx.row(y - y0);
      float* py = my.row(y - y0);
      const float fy = static_cast<float>(y);
      for (std::size_t x = 0; x < w; ++x) {
        px[x] = static_cast<float>(x) - px[x];
        py[x] = fy - py[x];
      }
      const std::size_t o = (y - y0) * w;
      // One pair of maps serves all three channels, unlike in apply_alignment, where they are made
      // per channel.
      remap_bytes_row(src, px, py, w, r + o, g + o, b + o);
    }
  };
  return rows;
}

namespace {

// The made rows as RGBA bytes, as image3_to_rgba gives the planes.
std::vector<std::uint8_t> rows_to_rgba(const MadeRows& rows) {
  const std::size_t w = rows.width, h = rows.height;
  std::vector<std::uint8_t> out(w * h * 4);
  constexpr std::size_t kRows = 16;
  // The block count is rounded up: 100 rows give 7 blocks, the last with 4 rows.
  detail::parallel_rows((h + kRows - 1) / kRows, [&](std::size_t a, std::size_t b) {
    std::vector<float> t(3 * kRows * w);
    for (std::size_t i = a; i < b; ++i) {
      const std::size_t y0 = i * kRows, y1 = std::min(h, y0 + kRows), n = (y1 - y0) * w;
      // The channels are packed by n, not by a full block, so in a short last block G and B start
      // earlier; the reads below use the same n.
      rows.make(y0, y1, t.data(), t.data() + n, t.data() + 2 * n);
      std::uint8_t* o = out.data() + y0 * w * 4;
      for (std::size_t k = 0; k < n; ++k) {
        o[4 * k] = float_to_byte(t[k]);
        o[4 * k + 1] = float_to_byte(t[n + k]);
        o[4 * k + 2] = float_to_byte(t[2 * n + k]);
        o[4 * k + 3] = 255;
      }
    }
  });
  return out;
}

}  // namespace

std::expected<PipelineBytes, std::string> run_color_pipeline_rgba(std::size_t width, std::size_t height,
                                                                  std::span<const std::uint8_t> source_rgba,
                                                                  const ReferenceImage& reference,
                                                                  const PipelineOptions& options) {
  // The same refusal as a source made into planes gets (the check comes before any plane).
  if (source_rgba.size() != width * height * 4) return std::unexpected(rgba_to_image3(width, height, source_rgba).error());
  const bool hybrid = options.method == ColorMethod::Hybrid;
  if (!hybrid) {
    // The other methods read their source as planes.
    auto planes = rgba_to_image3(width, height, source_rgba);
    if (!planes) return std::unexpected(planes.error());
    // A copy of the options is changed so that the base comes back as bytes; want_base still
    // decides whether there is one.
    PipelineOptions o = options;
    o.base_as_rgba = true;
    auto res = run_color_pipeline(std::move(*planes), reference, o);
    if (!res) return std::unexpected(res.error());
    PipelineBytes out;
    out.result = image3_to_rgba(res->result);
    // Lets go of the float planes as soon as their bytes exist.
    res->result = Image3();
    out.base = std::move(res->base_rgba);
    out.notes = std::move(res->notes);
    return out;
  }
  // The hybrid route does not pass through run_color_pipeline, so it repeats that function's
  // checks and messages.
  if (width != reference.width || height != reference.height) {
    return std::unexpected("两张图尺寸不同（" + std::to_string(width) + "×" + std::to_string(height) + " / " +
                           std::to_string(reference.width) + "×" + std::to_string(reference.height) +
                           "），本机校色只收同尺寸");
  }
  if (width < 16 || height < 16) return std::unexpected(std::string("图太小"));

  PipelineBytes res;
  GridAlignment alignment;
  const double a = options.aspect_off > 0.0 ? options.aspect_off : 1.0;
  const bool stretched = a > kStretchedAbove;
  const std::string percent = fixed((a - 1.0) * 100.0, 1);
  if (options.align && !options.align_off) {
    if (stretched) res.notes.push_back("跳过对齐 · 两张图长宽比差 " + percent + "%，参考图已被拉伸，不是可信基准");
    else alignment = measure_alignment(luma_plane(PixelBytes{source_rgba.data(), width, height, 4}), reference, res.notes);
  }
  // rows refers to alignment, which must therefore not change from here on.
  const MadeRows rows = aligned_rows(source_rgba, width, height, alignment);
  auto keep_base = [&] {
    if (options.want_base) res.base = rows_to_rgba(rows);
  };
  if (options.color) {
    if (stretched) {
      res.notes.push_back("跳过校色 · 长宽比差 " + percent + "%，位置对不上（混合判据按位置判内容有没有变）");
    } else {
      // Made only once the criteria are: through the flow it would be held for nothing.
      std::vector<std::uint8_t> corrected;
      // The last argument gives corrected its size and has to run before the first row is
      // delivered, since the row callback writes straight through its data pointer. Each row fills
      // its own slice, so rows may come in any order.
      const bool done = match_hybrid_rows(
          rows, reference, res.notes,
          [&](std::size_t y, const float* r, const float* g, const float* b) {
            std::uint8_t* o = corrected.data() + y * width * 4;
            for (std::size_t x = 0; x < width; ++x) {
              o[4 * x] = float_to_byte(r[x]);
              o[4 * x + 1] = float_to_byte(g[x]);
              o[4 * x + 2] = float_to_byte(b[x]);
              o[4 * x + 3] = 255;
            }
          },
          [&] { corrected.resize(width * height * 4); });
      // The base is made once the weights are gone: beside it the job then holds only the
      // corrected bytes.
      keep_base();
      // When the method reports that it was not done, the result is the aligned source without
      // correction, copied from the base if that exists, which saves a second warp.
      if (done) res.result = std::move(corrected);
      else res.result = options.want_base ? res.base : rows_to_rgba(rows);
      return res;
    }
  }
  keep_base();
  res.result = options.want_base ? res.base : rows_to_rgba(rows);
  return res;
}

}  // namespace k4::color
