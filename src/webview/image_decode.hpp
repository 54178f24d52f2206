#pragma once
// Pictures decoded by the toolkit's image loaders (PNG, JPEG, ICO, GIF and
// whatever else the system's loaders read) into plain RGBA pixels, and
// written back as PNG.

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

// Pictures wider or taller than this are refused before their pixels are
// decoded.
inline constexpr std::uint32_t kMaxImageSide = 16384;

// The first frame of the picture in `bytes`; pixels without alpha become
// opaque.
Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes);
// The picture as the bytes of a PNG file.
Result<std::string> encode_png(const RgbaImage& image);

}  // namespace velmora::webview
