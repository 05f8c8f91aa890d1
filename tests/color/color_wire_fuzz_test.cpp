// Randomised headers and bodies against the color_match wire parser: whatever
// arrives, the parser answers with one of its refusals or with a spec whose
// image size matches the body exactly, and never reads or allocates by a size
// it has not checked.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "color/color_wire.h"

namespace k4::color_native {
namespace {

// Products of these values reach the limits of 64-bit arithmetic: 3037000499 squared is just below
// 2^63 and 3037000500 squared just above, while 2^61 times 8 wraps to 0.
constexpr std::uint64_t kEdges[] = {0,          1,          15,         16,         17,          255,
                                    4096,       65535,      65536,      4294967295, 4294967296,  2147483648,
                                    1ull << 61, 1ull << 62, 1ull << 63, ~0ull,      3037000499,  3037000500};

// The length is drawn from 0 to max_len inclusive, so an empty string is a possible result.
std::string random_bytes(std::mt19937_64& rng, std::size_t max_len) {
  std::string s(rng() % (max_len + 1), '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Only the default branch reliably gives a small non-negative integer, 0 to 47. The others give
// edge values, negatives, fractions, quoted digits, literals, or exponents up to 1e399, which is
// past the range of a double.
std::string random_number(std::mt19937_64& rng) {
  switch (rng() % 7) {
    case 0: return std::to_string(kEdges[rng() % std::size(kEdges)]);
    case 1: return "-" + std::to_string(rng() % 100);
    case 2: return std::to_string(rng() % 64) + ".5";
    case 3: return "1e" + std::to_string(rng() % 400);
    case 4: return "\"" + std::to_string(rng() % 64) + "\"";
    case 5: return (rng() & 1) ? "true" : "null";
    default: return std::to_string(rng() % 48);
  }
}

// Mostly well-formed objects with hostile values, sometimes cut short or
// spliced with random bytes.
std::string random_meta(std::mt19937_64& rng) {
  if (rng() % 8 == 0) return random_bytes(rng, 40);
  static const char* keys[] = {"w", "h", "align", "alignMode", "color", "method", "aspectOff", "wantBase", "x"};
  std::string s = "{";
  // The loop below draws from the same key list, so w and h can appear twice, or appear there
  // alone when this line is skipped.
  if (rng() % 10 < 7) s += "\"w\":" + random_number(rng) + ",\"h\":" + random_number(rng);
  const int count = static_cast<int>(rng() % 9);
  for (int i = 0; i < count; ++i) {
    // A size above 1 means a member already follows the brace, so a comma is due.
    if (s.size() > 1) s += ",";
    s += "\"" + std::string(keys[rng() % std::size(keys)]) + "\":" + random_number(rng);
  }
  s += "}";
  // The + 1 lets the cut keep the whole text, and below lets the splice land at the very end.
  if (rng() % 6 == 0) s.resize(rng() % (s.size() + 1));
  if (rng() % 10 == 0) s.insert(rng() % (s.size() + 1), random_bytes(rng, 3));
  return s;
}

bool known_refusal(const std::string& e) {
  for (std::string_view p : {kNotJson, kBadSize, std::string_view("图片字节数不对：")})
    if (e.starts_with(p)) return true;
  return false;
}

TEST(ColorWireFuzz, RandomHeadersAndBodyLengthsNeverCrashOrOverRead) {
  // The fixed seed repeats the same cases from run to run, so a failing round can be reproduced.
  std::mt19937_64 rng(20240611);
#ifdef K4_COLOR_ASAN
  const int rounds = 4000;
#else
  const int rounds = 20000;
#endif
  int accepted = 0;
  for (int i = 0; i < rounds; ++i) {
    std::optional<std::string> header;
    if (rng() % 10) header = random_meta(rng);
    auto meta = parse_meta_header(header);
    if (!meta) {
      ASSERT_TRUE(meta.error().starts_with(kNotJson)) << meta.error();
      continue;
    }
    // Bodies around the size the header claims, truncated or overlong, or any.
    std::size_t body = rng() % 5000;
    // The order matters: operator[] with a key throws on a non-object and inserts null for a
    // missing key, and get would throw on a string.
    if (meta->is_object() && meta->contains("w") && meta->contains("h") && (*meta)["w"].is_number_unsigned() &&
        (*meta)["h"].is_number_unsigned()) {
      const std::uint64_t w = (*meta)["w"].get<std::uint64_t>(), h = (*meta)["h"].get<std::uint64_t>();
      std::uint64_t px = 0;
      // The cap keeps px * 8 under 2^43, so neither the multiplication nor the small offset added
      // to it can wrap.
      if (!__builtin_mul_overflow(w, h, &px) && px < (1ull << 40)) {
        const std::uint64_t want = px * 8;
        const int pick = static_cast<int>(rng() % 4);
        // The min stops the subtraction from going below zero when want is 0. An offset of 0 is
        // possible, so the short and long picks sometimes hit the exact size too.
        body = static_cast<std::size_t>(pick == 0 ? want : pick == 1 ? want - std::min<std::uint64_t>(want, rng() % 9)
                                                   : pick == 2 ? want + rng() % 9
                                                               : rng() % 5000);
      }
    }
    auto spec = read_job_spec(*meta, body);
    if (!spec) {
      ASSERT_TRUE(known_refusal(spec.error())) << spec.error();
      continue;
    }
    ++accepted;
    ASSERT_GT(spec->width, 0u);
    ASSERT_GT(spec->height, 0u);
    // The body carries two images of four bytes per pixel: 5 by 4 gives 80 bytes each and a body
    // of 160. Doubling instead of halving the body also catches an odd length.
    ASSERT_EQ(spec->image_bytes * 2, body);
    ASSERT_EQ(spec->image_bytes, spec->width * spec->height * 4);
  }
  // Without this floor, 50 accepted in 20000 rounds or 10 in 4000, a parser that refused
  // everything would pass.
  EXPECT_GT(accepted, rounds / 400) << "the generator should reach the accepting path too";
}

TEST(ColorWireFuzz, ReplyLengthPrefixIsLittleEndianAndBuffersExact) {
  color::Image3 img(3, 2);
  // Samples run from -20 to 280, so the conversion to bytes meets values beyond both ends of 0 to
  // 255.
  for (int c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < 6; ++i) img.channel(c).samples[i] = static_cast<float>(i * 60) - 20.0f;
  // A length of 300 needs two prefix bytes, 44 then 1, so a swapped byte order would show.
  const std::string block(300, 'j');
  const std::string one = assemble_reply(block, img, nullptr), two = assemble_reply(block, img, &img);
  ASSERT_EQ(one.size(), 4 + 300 + 24u);
  ASSERT_EQ(two.size(), 4 + 300 + 48u);
  EXPECT_EQ(static_cast<unsigned char>(one[0]), 300 % 256);
  EXPECT_EQ(static_cast<unsigned char>(one[1]), 300 / 256);
  EXPECT_EQ(one[2], 0);
  EXPECT_EQ(one[3], 0);
  const std::vector<std::uint8_t> want = color::image3_to_rgba(img);
  // Pixels start at 304, after the 4-byte prefix and the 300-byte block.
  EXPECT_EQ(std::string(want.begin(), want.end()), one.substr(304));
  EXPECT_EQ(two.substr(304, 24), two.substr(328, 24));
}

}  // namespace
}  // namespace k4::color_native
