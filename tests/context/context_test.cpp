// The compiled application context and its creation on a thread of its own.

#include <gtest/gtest.h>
#include <png.h>

#include <fstream>
#include <iterator>

#include "context/context.hpp"
#include "context/semantic_version.hpp"

namespace velmora::context {
namespace {

// Builds the context from the embedded assets and checks the compiled identity. Version, content
// security policy, development URL, file access protocol and global script object are all left
// unset. The package version is taken as 0.5.5.
TEST(Context, HoldsTheCompiledIdentityAndSettings) {
  ApplicationContext context = generate_context(frontend_assets());
  const CompiledConfiguration& config = context.configuration;
  EXPECT_EQ(config.product_name, "Velmora AI");
  EXPECT_EQ(config.identifier, "ai.velmora.desktop");
  EXPECT_FALSE(config.version);
  EXPECT_FALSE(config.content_security_policy);
  EXPECT_FALSE(config.development_url);
  EXPECT_FALSE(config.file_access_protocol);
  EXPECT_FALSE(config.global_script_object);
  EXPECT_EQ(config.frontend_files, (std::vector<std::string>{"startup-error.html", "splash.html", "brand"}));
  EXPECT_EQ(config.packaging_icons, (std::vector<std::string>{"icons/icon.ico", "brand/logo-transparent.png"}));
  EXPECT_EQ(context.package.name, "Velmora AI");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 5, 5, "", ""}));
  EXPECT_EQ(to_string(context.package.version), "0.5.5");
  EXPECT_EQ(context.package.package_name, "zelko-agent");
  EXPECT_TRUE(context.package.description.starts_with("Desktop GUI for Zelko agent (")) << context.package.description;
  // No application icon is set; the window icon is checked in its own test.
  EXPECT_FALSE(context.application_icon);
  ASSERT_TRUE(context.assets);
  auto splash = context.assets->get("/splash.html");
  // get yields a result holding an optional, so this requires both a successful lookup and a
  // present file.
  ASSERT_TRUE(splash && *splash);
}

// The first image of icons/icon.ico, decoded here independently.
std::vector<std::uint8_t> first_icon_image_rgba(std::uint32_t& width, std::uint32_t& height) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/assets/icons/icon.ico", std::ios::binary);
  std::vector<std::uint8_t> ico((std::istreambuf_iterator<char>(in)), {});
  EXPECT_GE(ico.size(), 22u);
  auto le32 = [&](std::size_t at) {
    return std::uint32_t(ico[at]) | std::uint32_t(ico[at + 1]) << 8 | std::uint32_t(ico[at + 2]) << 16 |
           std::uint32_t(ico[at + 3]) << 24;
  };
  EXPECT_EQ(ico[4] | ico[5] << 8, 7) << "images in the icon file";
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, ico.data() + le32(18), le32(14)));
  image.format = PNG_FORMAT_RGBA;
  // PNG_IMAGE_SIZE is taken after the format is set to RGBA, so a 16 by 16 image gives 16 * 16 * 4
  // = 1024 bytes.
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  // A row stride of 0 lets libpng use the natural stride for the chosen format.
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
  width = image.width;
  height = image.height;
  return rgba;
}

TEST(Context, TheDefaultWindowIconIsTheFirstImageOfTheIconFile) {
  ApplicationContext context = generate_context(frontend_assets());
  std::uint32_t width = 0, height = 0;
  auto expected = first_icon_image_rgba(width, height);
  EXPECT_EQ(width, 16u);
  EXPECT_EQ(height, 16u);
  EXPECT_EQ(context.default_window_icon.width, 16u);
  EXPECT_EQ(context.default_window_icon.height, 16u);
  // This is an ASSERT so that std::equal below cannot read past a shorter icon buffer.
  ASSERT_EQ(context.default_window_icon.rgba.size(), 1024u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), context.default_window_icon.rgba.begin()));
}

TEST(Context, IsCreatedOnAThreadOfItsOwn) {
  auto context = create_context_on_thread(frontend_assets());
  // A failed creation prints the error text carried by the result.
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->configuration.identifier, "ai.velmora.desktop");
  auto page = context->assets->get("/startup-error.html");
  ASSERT_TRUE(page && *page);
}

// Accepted texts must print back exactly as written. Refused are: two or four numeric parts,
// leading zeros in a numeric part or a numeric pre-release identifier, empty identifiers,
// non-digits, the empty text, and a major of 2^64, one past the largest 64-bit value.
TEST(SemanticVersion, ParsesAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
    SemanticVersion version;
  };
  const std::vector<Case> cases{
      {"0.5.5", true, {0, 5, 5, "", ""}},
      {"10.20.30", true, {10, 20, 30, "", ""}},
      {"1.0.0-alpha.1", true, {1, 0, 0, "alpha.1", ""}},
      {"1.0.0+build.5", true, {1, 0, 0, "", "build.5"}},
      {"1.0.0-rc.1+001", true, {1, 0, 0, "rc.1", "001"}},
      {"1.0", false, {}},
      {"1.0.0.0", false, {}},
      {"01.0.0", false, {}},
      {"1.0.0-01", false, {}},
      {"1.0.0-", false, {}},
      {"1.0.0-a..b", false, {}},
      {"1.0.x", false, {}},
      {"", false, {}},
      {"18446744073709551616.0.0", false, {}},
  };
  for (const auto& c : cases) {
    auto v = parse_semantic_version(c.text);
    EXPECT_EQ(bool(v), c.ok) << c.text;
    // The parsed value is compared only when both the expectation and the parse succeeded; a
    // mismatch in success is already reported above.
    if (v && c.ok) {
      EXPECT_EQ(*v, c.version) << c.text;
      EXPECT_EQ(to_string(*v), c.text);
    }
  }
}

}  // namespace
}  // namespace velmora::context
