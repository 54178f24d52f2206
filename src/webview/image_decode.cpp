/*
 * Turns PNG or ICO bytes into an RgbaImage through a gdk-pixbuf loader chosen by the leading
 * bytes, refusing oversized pictures from the size-prepared signal before the loader allocates
 * pixels. rgba_from_pixbuf and pixbuf_from_rgba convert between pixbufs and tightly packed RGBA
 * rows, and encode_png writes an RgbaImage back out as PNG bytes.
 */
#include "webview/image_decode.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "webview/pixbufs.hpp"

namespace velmora::webview {

namespace {

struct UnrefObject {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, UnrefObject>;

// Frees the error after copying its message; with no error the fallback text is used.
std::string take_message(GError* error, const char* otherwise) {
  std::string text = error ? error->message : otherwise;
  if (error) g_error_free(error);
  return text;
}

// The loader for the formats a picture may come in, told by its first
// bytes; null for any other.
const char* loader_type(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::uint8_t, 8> kPng{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  static constexpr std::array<std::uint8_t, 4> kIco{0, 0, 1, 0};
  // A buffer shorter than a signature never matches it.
  auto starts_with = [&](std::span<const std::uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
  };
  if (starts_with(kPng)) return "png";
  if (starts_with(kIco)) return "ico";
  return nullptr;
}

bool too_large(std::int64_t width, std::int64_t height) {
  // The product is reached only when both sides are within kMaxImageSide, and negative sides count
  // as 0 before the 64-bit multiply.
  return width > std::int64_t(kMaxImageSide) || height > std::int64_t(kMaxImageSide) ||
         std::uint64_t(std::max<std::int64_t>(width, 0)) * std::uint64_t(std::max<std::int64_t>(height, 0)) >
             kMaxImagePixels;
}

std::string too_large_text(std::int64_t width, std::int64_t height) {
  return "the image is " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels; an image may have at most " + std::to_string(kMaxImageSide) + " pixels on a side and " +
         std::to_string(kMaxImagePixels) + " in all";
}

// The size the picture declared, when it is refused.
struct Refused {
  bool refused = false;
  gint width = 0;
  gint height = 0;
};

// Stops the loader as soon as the size is known: the loaders take the
// picture's pixel memory only after this step, and a size of 0 x 0 makes
// them end instead.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  if (!too_large(width, height)) return;
  *static_cast<Refused*>(data) = {true, width, height};
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

}  // namespace

Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return fail("the image has no bytes");
  const char* type = loader_type(bytes);
  if (!type) return fail("cannot decode the image: only PNG and ICO pictures are accepted");
  GError* error = nullptr;
  LoaderPtr loader(gdk_pixbuf_loader_new_with_type(type, &error));
  if (!loader) return fail("cannot decode the image: " + take_message(error, "no loader for the format"));
  Refused refused;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &refused);
  // After a refusal the loader fails because of the 0 x 0 size, so the size text replaces the
  // loader's own error.
  auto decode_error = [&](const char* otherwise) {
    std::string text = take_message(error, otherwise);
    return refused.refused ? too_large_text(refused.width, refused.height) : "cannot decode the image: " + text;
  };
  if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error)) {
    (void)gdk_pixbuf_loader_close(loader.get(), nullptr);
    return fail(decode_error("unknown format"));
  }
  if (!gdk_pixbuf_loader_close(loader.get(), &error)) return fail(decode_error("incomplete data"));
  // A refusal may end without an error from close, so it is checked again here.
  if (refused.refused) return fail(too_large_text(refused.width, refused.height));
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return fail("cannot decode the image: no picture in the data");
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  if (width <= 0 || height <= 0) return fail("cannot decode the image: the picture has no pixels");
  // The decoded picture's own size is checked too, not only the size the signal declared.
  if (too_large(width, height)) return fail(too_large_text(width, height));
  // rgba_from_pixbuf copies one byte per channel, so only 8-bit RGB is passed on.
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    return fail("cannot decode the image: unsupported pixel format");
  return rgba_from_pixbuf(pixbuf);
}

// Rows are addressed by rowstride, which may exceed width x channels: a 2 x 1 RGB pixbuf with
// stride 8 uses bytes 0 to 5, skips 6 and 7 and gives 8 output bytes. Pixels without alpha get
// 0xFF, fully opaque.
RgbaImage rgba_from_pixbuf(GdkPixbuf* pixbuf) {
  RgbaImage image;
  image.width = std::uint32_t(gdk_pixbuf_get_width(pixbuf));
  image.height = std::uint32_t(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.resize(std::size_t(image.width) * image.height * 4);
  std::uint8_t* out = image.rgba.data();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const guchar* row = pixels + std::size_t(y) * std::size_t(stride);
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const guchar* p = row + std::size_t(x) * std::size_t(channels);
      *out++ = p[0];
      *out++ = p[1];
      *out++ = p[2];
      *out++ = alpha ? p[3] : 0xFF;
    }
  }
  return image;
}

GdkPixbuf* pixbuf_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  // g_bytes_new copies the rows and the pixbuf keeps its own reference to them, so only this
  // function's reference is dropped; the caller owns the returned pixbuf, laid out as 4 bytes per
  // pixel with alpha.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(width), int(height), int(width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

Result<std::string> encode_png(const RgbaImage& image) {
  // The buffer must hold exactly width x height x 4 bytes, e.g. 3 x 2 needs 24.
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t(image.width) * image.height * 4)
    return fail("the image has no pixels to write");
  std::unique_ptr<GdkPixbuf, UnrefObject> pixbuf(pixbuf_from_rgba(image));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", &error, nullptr))
    return fail("cannot encode the image as PNG: " + take_message(error, "unknown error"));
  // The library's buffer is copied into the string and then released with g_free.
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

}  // namespace velmora::webview
