#pragma once
// Pictures made against image loaders: headers that claim far more than
// the bytes behind them.

#include <cstdint>
#include <vector>

namespace velmora::test_support {

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value, bool big_endian) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(value >> (big_endian ? 24 - 8 * i : 8 * i)));
}

// The start of a PNG declaring `width` x `height` RGBA pixels, up to the
// first data chunk's header, where the loader learns the size; `crc` is
// that of the IHDR chunk.
inline std::vector<std::uint8_t> png_start(std::uint32_t width, std::uint32_t height, std::uint32_t crc) {
  std::vector<std::uint8_t> png{0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a,
                                0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52};
  put_u32(png, width, true);
  put_u32(png, height, true);
  for (std::uint8_t b : {8, 6, 0, 0, 0}) png.push_back(b);
  put_u32(png, crc, true);
  put_u32(png, 100, true);
  for (char c : {'I', 'D', 'A', 'T'}) png.push_back(std::uint8_t(c));
  return png;
}

// 66 bytes of BMP whose header says it is 3.5 GiB long: the system's BMP
// loader takes that much before it reads the picture's size.
inline std::vector<std::uint8_t> greedy_bmp() {
  std::vector<std::uint8_t> bmp{'B', 'M'};
  put_u32(bmp, 66, false);
  put_u32(bmp, 0, false);
  put_u32(bmp, 54, false);
  put_u32(bmp, 0xE0000000u, false);  // the size of the info header
  put_u32(bmp, 1, false);
  put_u32(bmp, 1, false);
  for (std::uint8_t b : {1, 0, 32, 0}) bmp.push_back(b);
  bmp.resize(66, 0);
  return bmp;
}

}  // namespace velmora::test_support
