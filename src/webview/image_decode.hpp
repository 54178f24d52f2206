#pragma once
// PNG and ICO pictures decoded by the toolkit's image loaders into plain
// RGBA pixels, and written back as PNG.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace velmora::webview {

struct RgbaImage {
  std::vector<std::uint8_t> rgba;  // rows top to bottom, R G B A, no padding
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// Pictures wider or taller than kMaxImageSide, or with more than
// kMaxImagePixels pixels (64 MiB as RGBA), are refused as soon as the
// loader has read their size, before any pixel memory is taken.
inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixels = 4096 * 4096;

// The picture in `bytes`, PNG or ICO (the largest of its images); pixels
// without alpha become opaque. Other formats are refused unread: the
// loaders of some read sizes from their headers that they trust before
// the picture's own size is known.
Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes);
// The picture as the bytes of a PNG file.
Result<std::string> encode_png(const RgbaImage& image);

}  // namespace velmora::webview
