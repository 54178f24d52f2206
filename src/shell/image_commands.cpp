// The image module: pictures a page makes from RGBA pixels, from encoded
// bytes or from a file, held in its resource table, and read back as RGBA
// pixels and size; and the pictures other commands take in the same forms.

#include "platform/files/files.hpp"
#include "shell/command_args.hpp"
#include "shell/geometry_json.hpp"
#include "shell/image_args.hpp"
#include "shell/module_commands.hpp"
#include "shell/resource_table.hpp"
#include "webview/image_decode.hpp"

namespace velmora::shell {

namespace {

using base::JsonObject;
using base::JsonValue;

constexpr std::string_view kModule = "image";
// Encoded pictures a page may load from a file.
constexpr std::uint64_t kMaxImageFileBytes = 64 * 1024 * 1024;

// A resource-table entry that owns decoded RGBA pixels; commands find it again by id through
// dynamic_pointer_cast.
struct ImageResource : PageResource {
  explicit ImageResource(webview::RgbaImage i) : image(std::move(i)) {}
  webview::RgbaImage image;
};

// A build error passes through before the table is touched; on success the image is stored in the
// page's table and its table id is the answer.
Result<JsonValue> hold(const Invocation& invocation, Result<webview::RgbaImage> image) {
  if (!image) return fail(image.error());
  auto table = TRY(page_resources(invocation));
  return JsonValue(std::uint64_t(table->add(std::make_shared<ImageResource>(std::move(*image)))));
}

// Reads at most one byte past the limit, so a file of exactly 64 MiB passes while one of 67108865
// bytes is refused as too large.
Result<std::string> read_image_file(const std::string& path) {
  auto file = platform::open_regular_file(path);
  if (!file) return fail("cannot open " + platform::display_path(path) + ": " + file.error().text());
  auto bytes = platform::read_at_most(*file, kMaxImageFileBytes + 1);
  if (!bytes) return fail("cannot read " + platform::display_path(path) + ": " + bytes.error().text());
  if (bytes->size() > kMaxImageFileBytes)
    return fail(platform::display_path(path) + " is larger than " + std::to_string(kMaxImageFileBytes) + " bytes");
  return std::move(*bytes);
}

// The length must equal width × height × 4; a 2×3 image needs 24 bytes. Both callers cap each side
// at kMaxImageSide before calling.
Result<webview::RgbaImage> from_rgba(std::vector<std::uint8_t> rgba, std::uint64_t width, std::uint64_t height) {
  if (rgba.size() != width * height * 4)
    return fail("the RGBA data has " + std::to_string(rgba.size()) + " bytes, a " + std::to_string(width) + "x" +
                std::to_string(height) + " image has " + std::to_string(width * height * 4));
  return webview::RgbaImage{std::move(rgba), std::uint32_t(width), std::uint32_t(height)};
}

Result<webview::RgbaImage> from_file(const std::string& path) {
  const std::string bytes = TRY(read_image_file(path));
  // The decoder gets a byte view over the string's own buffer.
  return webview::decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

Result<std::optional<webview::RgbaImage>> image_from(const Invocation& invocation, const JsonValue* value,
                                                     const std::string& key) {
  // The form is chosen by JSON type: absent or null gives nullopt, a string is a file path, an
  // unsigned integer is a held image id, a list holds encoded bytes, and anything else must be an
  // {rgba, width, height} object.
  if (!value || value->is_null()) return std::optional<webview::RgbaImage>();
  if (value->is_string()) return std::optional(TRY(from_file(value->as_string())));
  if (value->is_u64()) {
    auto table = TRY(page_resources(invocation));
    // A resource of another type casts to null and is reported as unknown, like a missing id.
    auto image = std::dynamic_pointer_cast<ImageResource>(table->find(std::uint32_t(value->as_u64())));
    if (!image) return fail(unknown_resource(value->as_u64()));
    // Answers a copy of the held pixels; the table keeps its image.
    return std::optional(image->image);
  }
  if (value->is_list()) {
    const std::vector<std::uint8_t> bytes = TRY(bytes_from(invocation, *value, key));
    return std::optional(TRY(webview::decode_image(bytes)));
  }
  const JsonValue* rgba = value->is_object() ? value->find("rgba") : nullptr;
  const JsonValue* width = value->is_object() ? value->find("width") : nullptr;
  const JsonValue* height = value->is_object() ? value->find("height") : nullptr;
  // A non-object, a missing key, a side that is not an unsigned integer, or a side over
  // kMaxImageSide all end in this one error naming the accepted forms.
  if (!rgba || !width || !height || !width->is_u64() || !height->is_u64() || width->as_u64() > webview::kMaxImageSide ||
      height->as_u64() > webview::kMaxImageSide)
    return fail(
        invalid_args(invocation, key, "expected an image id, a path, the bytes of a picture or {rgba, width, height}"));
  std::vector<std::uint8_t> pixels = TRY(bytes_from(invocation, *rgba, key));
  return std::optional(TRY(from_rgba(std::move(pixels), width->as_u64(), height->as_u64())));
}

Result<std::optional<webview::RgbaImage>> image_arg(const Invocation& invocation, const std::string& key) {
  return image_from(invocation, TRY(find_arg(invocation, key)), key);
}

void add_image_commands(CommandHandlers& handlers) {
  auto add = [&](std::string_view name, CommandHandler handler) {
    add_module_command(handlers, kModule, name, std::move(handler));
  };
  add("new", [](const Invocation& invocation) -> Result<JsonValue> {
    std::vector<std::uint8_t> rgba = TRY(bytes_arg(invocation, "rgba"));
    const std::uint64_t width = TRY(unsigned_arg(invocation, "width", webview::kMaxImageSide));
    const std::uint64_t height = TRY(unsigned_arg(invocation, "height", webview::kMaxImageSide));
    return hold(invocation, from_rgba(std::move(rgba), width, height));
  });
  add("from_bytes", [](const Invocation& invocation) -> Result<JsonValue> {
    const std::vector<std::uint8_t> bytes = TRY(bytes_arg(invocation, "bytes"));
    return hold(invocation, webview::decode_image(bytes));
  });
  add("from_path", [](const Invocation& invocation) -> Result<JsonValue> {
    return hold(invocation, from_file(TRY(invocation.string_arg("path"))));
  });
  // Answers the raw pixels as a byte list rather than as a JSON value.
  add("rgba", [](const Invocation& invocation) -> Result<CommandAnswer> {
    auto image = TRY(resource_arg<ImageResource>(invocation));
    return CommandAnswer::byte_list(image->image.rgba);
  });
  add("size", [](const Invocation& invocation) -> Result<JsonValue> {
    auto image = resource_arg<ImageResource>(invocation);
    if (!image) return fail(image.error());
    const webview::RgbaImage& held = (*image)->image;
    // Reuses size_json through a rectangle at the origin, which gives {width, height}.
    return size_json(webview::ScreenRect{0, 0, held.width, held.height});
  });
}

}  // namespace velmora::shell
