#pragma once
// Inside of the web-view layer: plain RGBA pictures to and from the
// toolkit's pixel buffers. Included only by the layer's own sources.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "webview/image_decode.hpp"

namespace velmora::webview {

// A new pixel buffer (the caller owns the reference) holding a copy of the
// picture's pixels.
GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image);
// The pixels of an 8-bit RGB(A) buffer; pixels without alpha become opaque.
RgbaImage rgba_from_pixbuf(GdkPixbuf* pixbuf);

}  // namespace velmora::webview
