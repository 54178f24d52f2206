// The image module: pictures a page makes from RGBA pixels, from encoded
// bytes or from a file, held in its resource table, and read back as RGBA
// pixels and size.

#include "platform/files.hpp"
#include "shell/command_args.hpp"
#include "shell/geometry_json.hpp"
#include "shell/module_commands.hpp"
#include "shell/resource_table.hpp"
#include "webview/image_decode.hpp"

namespace velmora::shell {

namespace {

using update_state::JsonList;
using update_state::JsonObject;
using update_state::JsonValue;

constexpr std::string_view kModule = "image";
// Encoded pictures a page may load from a file.
constexpr std::uint64_t kMaxImageFileBytes = 64 * 1024 * 1024;

struct ImageResource : PageResource {
  explicit ImageResource(webview::RgbaImage i) : image(std::move(i)) {}
  webview::RgbaImage image;
};

Result<JsonValue> hold(const Invocation& invocation, Result<webview::RgbaImage> image) {
  if (!image) return fail(image.error());
  auto table = TRY(page_resources(invocation));
  return JsonValue(std::uint64_t(table->add(std::make_shared<ImageResource>(std::move(*image)))));
}

Result<std::string> read_image_file(const std::string& path) {
  auto file = platform::open_regular_file(path);
  if (!file) return fail("cannot open " + platform::display_path(path) + ": " + file.error().text());
  auto bytes = platform::read_at_most(*file, kMaxImageFileBytes + 1);
  if (!bytes) return fail("cannot read " + platform::display_path(path) + ": " + bytes.error().text());
  if (bytes->size() > kMaxImageFileBytes)
    return fail(platform::display_path(path) + " is larger than " + std::to_string(kMaxImageFileBytes) + " bytes");
  return std::move(*bytes);
}

}  // namespace

void add_image_commands(CommandHandlers& handlers) {
  auto add = [&](std::string_view name, CommandHandler handler) {
    add_module_command(handlers, kModule, name, std::move(handler));
  };
  add("new", [](const Invocation& invocation) -> Result<JsonValue> {
    std::vector<std::uint8_t> rgba = TRY(bytes_arg(invocation, "rgba"));
    const std::uint64_t width = TRY(unsigned_arg(invocation, "width", webview::kMaxImageSide));
    const std::uint64_t height = TRY(unsigned_arg(invocation, "height", webview::kMaxImageSide));
    if (rgba.size() != width * height * 4)
      return fail("the RGBA data has " + std::to_string(rgba.size()) + " bytes, a " + std::to_string(width) + "x" +
                  std::to_string(height) + " image has " + std::to_string(width * height * 4));
    return hold(invocation, webview::RgbaImage{std::move(rgba), std::uint32_t(width), std::uint32_t(height)});
  });
  add("from_bytes", [](const Invocation& invocation) -> Result<JsonValue> {
    const std::vector<std::uint8_t> bytes = TRY(bytes_arg(invocation, "bytes"));
    return hold(invocation, webview::decode_image(bytes));
  });
  add("from_path", [](const Invocation& invocation) -> Result<JsonValue> {
    const std::string path = TRY(invocation.string_arg("path"));
    const std::string bytes = TRY(read_image_file(path));
    return hold(invocation,
                webview::decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  });
  add("rgba", [](const Invocation& invocation) -> Result<JsonValue> {
    auto image = TRY(resource_arg<ImageResource>(invocation));
    JsonList out;
    out.reserve(image->image.rgba.size());
    for (std::uint8_t byte : image->image.rgba) out.emplace_back(std::uint64_t(byte));
    return JsonValue(std::move(out));
  });
  add("size", [](const Invocation& invocation) -> Result<JsonValue> {
    auto image = resource_arg<ImageResource>(invocation);
    if (!image) return fail(image.error());
    const webview::RgbaImage& held = (*image)->image;
    return size_json(webview::ScreenRect{0, 0, held.width, held.height});
  });
}

}  // namespace velmora::shell
