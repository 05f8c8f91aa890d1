#include <cmath>
#include <limits>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "mat.h"
#include "test_images.h"

namespace k4::color {
namespace {

TEST(Planes, OnePixelRoundTripDropsAlphaAndWritesOpaque) {
  const std::vector<std::uint8_t> rgba = {10, 20, 30, 0};
  auto img = rgba_to_image3(1, 1, rgba);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->r.samples[0], 10.0f);
  EXPECT_EQ(img->g.samples[0], 20.0f);
  EXPECT_EQ(img->b.samples[0], 30.0f);
  EXPECT_THAT(image3_to_rgba(*img), ::testing::ElementsAre(10, 20, 30, 255));
}

struct ByteCase {
  float in;
  std::uint8_t out;
};
class FloatToByte : public ::testing::TestWithParam<ByteCase> {};
TEST_P(FloatToByte, ClampsThenTruncatesAndMapsNanToZero) {
  const ByteCase c = GetParam();
  Image3 img(1, 1);
  img.r.samples[0] = c.in;
  img.g.samples[0] = c.in;
  img.b.samples[0] = c.in;
  EXPECT_EQ(image3_to_rgba(img)[0], c.out) << "sample " << c.in;
  EXPECT_EQ(image3_to_rgb8(img)[2], c.out) << "sample " << c.in;
}
INSTANTIATE_TEST_SUITE_P(Table, FloatToByte,
                         ::testing::Values(ByteCase{-3.0f, 0}, ByteCase{0.999f, 0}, ByteCase{127.5f, 127},
                                           ByteCase{255.9f, 255}, ByteCase{300.0f, 255},
                                           ByteCase{std::numeric_limits<float>::quiet_NaN(), 0},
                                           ByteCase{254.99f, 254}, ByteCase{0.7f, 0},
                                           ByteCase{-std::numeric_limits<float>::infinity(), 0},
                                           ByteCase{std::numeric_limits<float>::infinity(), 255}));

struct LumaCase {
  float r, g, b;
  std::uint8_t luma;
};
class Luma8 : public ::testing::TestWithParam<LumaCase> {};
TEST_P(Luma8, FixedPointWeightsRoundToNearest) {
  const LumaCase c = GetParam();
  Image3 img(1, 1);
  img.r.samples[0] = c.r;
  img.g.samples[0] = c.g;
  img.b.samples[0] = c.b;
  EXPECT_EQ(luma_plane(img).bytes[0], c.luma);
}
INSTANTIATE_TEST_SUITE_P(Table, Luma8,
                         ::testing::Values(LumaCase{255, 255, 255, 255}, LumaCase{255, 0, 0, 76},
                                           LumaCase{0, 255, 0, 150}, LumaCase{0, 0, 255, 29},
                                           // channels are truncated to bytes before weighting
                                           LumaCase{255.9f, 0.9f, 0.9f, 76}, LumaCase{0, 0, 0, 0}));

TEST(Planes, FloatLumaWeighsUntruncatedSamples) {
  Image3 img(2, 1);
  img.r.samples = {100.0f, 255.9f};
  img.g.samples = {100.0f, 0.0f};
  img.b.samples = {100.0f, 0.0f};
  const Plane l = luma_f32(img);
  EXPECT_NEAR(l.samples[0], 100.0f, 1e-4f);
  EXPECT_NEAR(l.samples[1], 76.51f, 0.005f);
  EXPECT_EQ(l.samples[1], 255.9f * 0.299f);
}

TEST(Planes, WrongRgbaLengthIsRefusedWithTheSizesInTheText) {
  const std::vector<std::uint8_t> bytes(15, 0);
  auto img = rgba_to_image3(2, 2, bytes);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error(), "图片字节数不对：2×2 应为 16，实际 15");
}

TEST(Planes, EmptyImageConvertsWithoutError) {
  auto img = rgba_to_image3(0, 0, {});
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->r.size(), 0u);
  EXPECT_TRUE(image3_to_rgba(*img).empty());
  EXPECT_EQ(luma_plane(*img).bytes.size(), 0u);
}

TEST(Planes, MismatchedSizesAreProgrammingErrors) {
  const std::vector<float> three(3, 0.0f);
  EXPECT_THROW(
      {
        try {
          plane_from_vec(2, 2, three);
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "Plane 尺寸不对");
          throw;
        }
      },
      std::logic_error);
  EXPECT_THROW(
      {
        try {
          plane_sub(Plane(2, 2, 0.0f), Plane(2, 3, 0.0f));
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "Plane 尺寸不一致");
          throw;
        }
      },
      std::logic_error);
  Image3 bad(2, 2);
  bad.b = Plane(3, 2, 0.0f);
  EXPECT_THROW(luma_f32(bad), std::logic_error);
}

TEST(Planes, ElementWiseOperations) {
  const Plane a = plane_from_vec(3, 1, std::vector<float>{1.0f, 3.0f, -2.0f});
  const Plane b = plane_from_vec(3, 1, std::vector<float>{0.5f, 4.0f, 2.0f});
  EXPECT_THAT(plane_sub(a, b).samples, ::testing::ElementsAre(0.5f, -1.0f, -4.0f));
  EXPECT_THAT(plane_average(a, b).samples, ::testing::ElementsAre(0.75f, 3.5f, 0.0f));
  Gray8 g(2, 1);
  g.bytes = {0, 255};
  EXPECT_THAT(gray8_to_plane(g).samples, ::testing::ElementsAre(0.0f, 255.0f));
}

TEST(Planes, RgbaConversionMatchesPerPixelRule) {
  const std::size_t w = 127, h = 61;
  std::vector<std::uint8_t> rgba(w * h * 4);
  std::mt19937 rng(3);
  for (auto& v : rgba) v = static_cast<std::uint8_t>(rng());
  auto img = rgba_to_image3(w, h, rgba);
  ASSERT_TRUE(img.has_value());
  const auto back = image3_to_rgba(*img);
  for (std::size_t i = 0; i < w * h; ++i) {
    ASSERT_EQ(back[i * 4 + 0], rgba[i * 4 + 0]);
    ASSERT_EQ(back[i * 4 + 1], rgba[i * 4 + 1]);
    ASSERT_EQ(back[i * 4 + 2], rgba[i * 4 + 2]);
    ASSERT_EQ(back[i * 4 + 3], 255);
  }
  const auto rgb = image3_to_rgb8(*img);
  const Image3 again = rgb8_to_image3(rgb, w, h);
  EXPECT_EQ(again.g.samples, img->g.samples);
}

TEST(Planes, SumIsCloseToExactAndIndependentOfThreadCount) {
  const Plane p = testing::random_plane(1000, 777, 5, -100.0f, 300.0f);
  long double exact = 0;
  for (float v : p.samples) exact += v;
  const double many = plane_sum_f64(p.samples);
  double one;
  {
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 1);
    one = plane_sum_f64(p.samples);
  }
  EXPECT_EQ(one, many);
  EXPECT_NEAR(many, static_cast<double>(exact), 1e-6 * std::fabs(static_cast<double>(exact)));
  EXPECT_TRUE(std::signbit(plane_sum_f64({})));  // starts at negative zero
}

// Planes of 4 MiB and more come from kept blocks where one of their size was freed, but what is
// kept never takes the memory past the most the planes themselves held at once: the mark of a
// colour job stays its planes' own.
TEST(SampleBlocks, KeptBlocksAreReusedWithoutRaisingTheMarkOfThePlanesInUse) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  release_cached_samples();
  { Plane a(1024, 1024), b(1024, 1024); }
  EXPECT_EQ(cached_sample_bytes(), 8 * kMiB) << "both fit within the two planes' mark";
  {
    Plane again(1024, 1024);
    EXPECT_EQ(cached_sample_bytes(), 4 * kMiB) << "a kept block is reused";
  }
  {
    // A plane of another size beside the kept blocks would pass the mark of 8 MiB: they go.
    Plane wide(2048, 1024);
    EXPECT_EQ(cached_sample_bytes(), 0u);
  }
  // The wide plane set the mark at 8 MiB; freed, it is kept within it.
  EXPECT_EQ(cached_sample_bytes(), 8 * kMiB);
  {
    Plane a(1024, 1024), b(1024, 1024), c(1024, 1024);
    EXPECT_EQ(cached_sample_bytes(), 0u) << "the kept block was not of their size and went before the mark grew";
  }
  release_cached_samples();
  EXPECT_EQ(cached_sample_bytes(), 0u);
}

// From a quarter of a MiB up an array is a block of whole pages, kept and given back as the
// planes' blocks are, never a piece of the C heap, which a job's resident memory would keep
// once it is freed; below that it is the heap's.
TEST(SampleBlocks, ArraysFromAQuarterMiBUpLeaveTheHeapWhenFreed) {
  constexpr std::size_t kKiB = std::size_t{1} << 10;
  struct Case {
    std::size_t w, h, kept;  // kept: bytes of the block left for reuse
  };
  for (const Case c : {Case{256, 256, 256 * kKiB}, Case{300, 301, 356 * kKiB}, Case{255, 256, 0}, Case{1, 1, 0}}) {
    release_cached_samples();
    { Plane p(c.w, c.h); }
    EXPECT_EQ(cached_sample_bytes(), c.kept) << c.w << "x" << c.h;
    {
      Plane again(c.w, c.h);
      EXPECT_EQ(cached_sample_bytes(), 0u) << c.w << "x" << c.h << ": the kept block was not reused";
    }
  }
  release_cached_samples();
}

}  // namespace
}  // namespace k4::color
