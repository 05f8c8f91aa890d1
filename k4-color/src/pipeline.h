#pragma once
// The one entry of the native colour match: checks the pair, aligns the
// source to the reference with a 10x10 grid of template matches, keeps the
// aligned source as the base image and corrects its colours with the chosen
// method. Every decision is reported as a Chinese note for the task log.

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hybrid.h"
#include "mat.h"
#include "template.h"

namespace k4::color {

enum class ColorMethod : int { Hybrid = 0, Precise = 1, Global = 2 };

struct PipelineOptions {
  double aspect_off = 0.0;  // ratio of the two aspect ratios; 0 = not measured
  ColorMethod method = ColorMethod::Hybrid;
  bool align = true;
  bool align_off = false;  // "alignMode" was "off"
  bool color = true;
  bool want_base = true;
  // The base kept as RGBA bytes, as the reply carries it, instead of three float planes: a
  // third of the memory for the rest of the job.
  bool base_as_rgba = false;
};

struct PipelineResult {
  Image3 result;
  std::optional<Image3> base;
  std::vector<std::uint8_t> base_rgba;  // with base_as_rgba
  std::vector<std::string> notes;
};

// Fails with a text only for a pair of different sizes or a side below 16.
std::expected<PipelineResult, std::string> run_color_pipeline(Image3 source, Image3 reference,
                                                              const PipelineOptions& options);
// The same with the reference read from its bytes (RGBA, width * height * 4 of them, kept alive
// by the caller through the call) one channel at a time.
std::expected<PipelineResult, std::string> run_color_pipeline(Image3 source, const ReferenceImage& reference,
                                                              const PipelineOptions& options);

// What a job gets back: the corrected image and the base as RGBA bytes (alpha 255), the notes.
struct PipelineBytes {
  std::vector<std::uint8_t> result;
  std::vector<std::uint8_t> base;  // empty unless want_base
  std::vector<std::string> notes;
};
// The pipeline on a source given as the RGBA bytes it arrived in (width * height * 4, kept
// alive through the call), with the same bytes and notes as the planes' pipeline gives. The
// hybrid method never holds the aligned source: wherever it reads it, a band of rows is warped
// again from the bytes, so a job holds little more than the method's weights. The others make
// its planes.
std::expected<PipelineBytes, std::string> run_color_pipeline_rgba(std::size_t width, std::size_t height,
                                                                  std::span<const std::uint8_t> source_rgba,
                                                                  const ReferenceImage& reference,
                                                                  const PipelineOptions& options);

// What the grid alignment measured and decided, for its note and for tests.
struct GridAlignment {
  std::array<GridMatch, kGridCells> cells{};
  std::size_t usable = 0;
  bool applied = false;
  Plane dx, dy;  // the smoothed 10x10 grids (empty when not applied)
  double mean_shift = 0.0, max_shift = 0.0;
};

// Aligns `source` onto the reference's geometry in place when enough cells
// match, and appends the one alignment note.
GridAlignment align_to_reference(Image3& source, const ReferenceImage& reference, std::vector<std::string>& notes);
// The same measured on the source's luma only, without warping anything.
GridAlignment measure_alignment(const Gray8& source_luma, const ReferenceImage& reference,
                                std::vector<std::string>& notes);
// The warp of an alignment that was applied, done again on a source of the same size: the same
// planes align_to_reference left.
void apply_alignment(Image3& source, const GridAlignment& alignment);
// The aligned source made a band of rows at a time from the RGBA bytes it was made from: rows of
// the planes apply_alignment leaves (the bytes widened where the alignment was not applied).
// The bytes and the alignment are read where the rows are made, so both must outlive them.
MadeRows aligned_rows(std::span<const std::uint8_t> source_rgba, std::size_t width, std::size_t height,
                      const GridAlignment& alignment);

}  // namespace k4::color
