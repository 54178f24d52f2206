// Pictures decoded to RGBA by the toolkit's loaders: alpha kept or made
// opaque, rows without padding, and what is refused, before the loaders
// take any memory for it.

#include "webview/image_decode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures/crafted_pictures.hpp"
#include "fixtures/memory_probe.hpp"

namespace velmora::webview {
namespace {

using Bytes = std::vector<std::uint8_t>;
using velmora::testing::greedy_bmp;
using velmora::testing::png_start;

// 1x2, RGB without alpha: (10,20,30) above (40,50,60).
const Bytes kRgbPng{0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
                    0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0x16,
                    0xe3, 0x21, 0x70, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xe0,
                    0x12, 0x91, 0x63, 0xd0, 0x30, 0xb2, 0x01, 0x00, 0x02, 0x74, 0x00, 0xd3, 0x7e, 0x4c, 0x63,
                    0x1a, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// 2x1, RGBA: opaque red, then blue at half alpha.
const Bytes kRgbaPng{0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
                     0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0xf4,
                     0x22, 0x7f, 0x8a, 0x00, 0x00, 0x00, 0x0e, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
                     0xcf, 0xc0, 0x00, 0x42, 0x0d, 0x00, 0x0f, 0x7a, 0x03, 0x7e, 0x77, 0xe9, 0x7f, 0x97, 0x00,
                     0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// A PNG header that declares a picture 20000 pixels wide.
Bytes wide_png() {
  Bytes png{0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
            0x52, 0x00, 0x00, 0x4e, 0x20, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x3b,
            0xb4, 0x9e, 0x8e, 0x00, 0x00, 0x00, 0x64, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0xed, 0xc1,
            0x81, 0x00, 0x00, 0x00, 0x00, 0xc3, 0xa0, 0xf9, 0x53, 0x5f, 0xe0, 0x08, 0x55, 0x01};
  png.resize(png.size() + 82, 0x00);
  for (std::uint8_t b : {0xc0, 0x31, 0x38, 0x90, 0x00, 0x01, 0x4f, 0x07, 0x0c, 0x8e, 0x00,
                         0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82})
    png.push_back(b);
  return png;
}

std::string too_large(std::uint32_t width, std::uint32_t height) {
  return "the image is " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels; an image may have at most 16384 pixels on a side and 16777216 in all";
}

TEST(ImageDecode, PixelsSizesAndRefusals) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes rgba;
    std::optional<std::string> error_start;
  };
  const std::string other_format = "cannot decode the image: only PNG and ICO pictures are accepted";
  const std::vector<Case> cases{
      {"rgba", kRgbaPng, 2, 1, {255, 0, 0, 255, 0, 0, 255, 128}, std::nullopt},
      {"rgb made opaque", kRgbPng, 1, 2, {10, 20, 30, 255, 40, 50, 60, 255}, std::nullopt},
      {"empty", {}, 0, 0, {}, "the image has no bytes"},
      {"not a picture", {'h', 'e', 'l', 'l', 'o'}, 0, 0, {}, other_format},
      {"cut short", Bytes(kRgbPng.begin(), kRgbPng.begin() + 40), 0, 0, {}, "cannot decode the image: "},
      {"too wide", wide_png(), 0, 0, {}, too_large(20000, 1)},
      {"bmp", greedy_bmp(), 0, 0, {}, other_format},
      {"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, 0, 0, {}, other_format},
      {"jpeg", {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0}, 0, 0, {}, other_format},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_image(c.bytes);
    if (c.error_start) {
      ASSERT_FALSE(image);
      EXPECT_TRUE(image.error().starts_with(*c.error_start)) << image.error();
      continue;
    }
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->rgba, c.rgba);
  }
}

// Whatever size a picture claims, the refusal costs the same few pages:
// the loaders stop at the size, before the pixel memory. Each decode runs
// in a child that may grow by 512 MiB, so a loader that asks for more fails
// there and its own error shows.
TEST(ImageDecode, AClaimedSizeAboveTheBoundIsRefusedBeforeAnyPixelMemory) {
  // The loaders are loaded before the children start.
  ASSERT_TRUE(decode_image(kRgbaPng));
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases{
      {"bmp claiming a 3.5 GiB header", greedy_bmp(),
       "cannot decode the image: only PNG and ICO pictures are accepted"},
      {"one pixel more than the bound", png_start(4097, 4096, 0x1d614f29), too_large(4097, 4096)},
      {"16384 x 1025", png_start(16384, 1025, 0xd2d0924b), too_large(16384, 1025)},
      {"16384 x 16384", png_start(16384, 16384, 0xa9c81084), too_large(16384, 16384)},
      {"65535 x 65535", png_start(65535, 65535, 0xb605d950), too_large(65535, 65535)},
  };
  constexpr std::uint64_t kMiB = 1024 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = velmora::testing::run_with_address_headroom(512 * kMiB, [&] {
      auto image = decode_image(c.bytes);
      return image ? std::string("decoded") : image.error();
    });
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.text, c.error);
    EXPECT_LT(run.peak_rise, 16 * kMiB);
  }
  // At the bound the size is let through and the loader takes the pixel
  // memory, which the child's measure sees (the missing pixels stay as the
  // loader left them).
  const auto at_bound = velmora::testing::run_with_address_headroom(512 * kMiB, [] {
    auto image = decode_image(png_start(4096, 4096, 0xf2a32417));
    return image ? std::to_string(image->width) + " x " + std::to_string(image->height) : image.error();
  });
  ASSERT_TRUE(at_bound.finished);
  EXPECT_EQ(at_bound.text, "4096 x 4096");
  EXPECT_GE(at_bound.peak_rise, 64 * kMiB);
}

}  // namespace
}  // namespace velmora::webview
