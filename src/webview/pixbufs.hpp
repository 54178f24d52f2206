#pragma once
// Inside of the web-view layer: plain RGBA pictures to and from the
// toolkit's pixel buffers. Included only by the layer's own sources.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <span>

#include "webview/image_decode.hpp"

namespace velmora::webview {

// A new pixel buffer (the caller owns the reference) holding a copy of
// `rgba`, rows top to bottom, R G B A, no padding.
GdkPixbuf* pixbuf_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);
inline GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
  return pixbuf_from_rgba(image.rgba, image.width, image.height);
}
// The pixels of an 8-bit RGB(A) buffer; pixels without alpha become opaque.
RgbaImage rgba_from_pixbuf(GdkPixbuf* pixbuf);

}  // namespace velmora::webview
