// The embedded front-end files: keys, decoded bytes, the pages' form, and
// the brotli decoder.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "context/frontend_assets.hpp"

namespace velmora::context {
namespace {

// Opens the file in binary mode so its bytes compare unchanged. A failed open is reported, and the
// function then returns an empty string.
std::string read_source(const std::string& relative) {
  std::ifstream in(std::filesystem::path(VELMORA_SOURCE_DIR) / relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The three keys are flat names: the logo's key has no brand folder even though its source file
// lives in one.
TEST(FrontendAssets, EachKeyGivesExactlyThePackagedFile) {
  const FrontendAssets assets = frontend_assets();
  struct Case {
    std::string key;
    std::string source;
  };
  const std::vector<Case> cases{
      {"/startup-error.html", "assets/startup-error.html"},
      {"/splash.html", "assets/splash.html"},
      {"/logo-transparent.png", "assets/brand/logo-transparent.png"},
  };
  for (const auto& c : cases) {
    auto got = assets.get(c.key);
    // The outer result fails only on a decoding error. The inner optional is empty only when the
    // key is absent, so both layers are checked separately.
    ASSERT_TRUE(got) << c.key << ": " << got.error();
    ASSERT_TRUE(got->has_value()) << c.key;
    EXPECT_EQ(as_text(**got), read_source(c.source)) << c.key;
  }
}

// A missing key is a successful lookup with an empty optional, not an error. No case folding,
// extension guessing, slash trimming or index page for "/" is applied.
TEST(FrontendAssets, KeysAreExactCaseSensitiveAndIncludeTheSlash) {
  const FrontendAssets assets = frontend_assets();
  for (const char* key : {"splash.html", "/Splash.html", "/SPLASH.HTML", "/splash.htm", "/splash.html/",
                          "/brand/logo-transparent.png", "/index.html", "/", "", "//splash.html"}) {
    auto got = assets.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_FALSE(got->has_value()) << key;
  }
}

TEST(FrontendAssets, IterationVisitsTheThreeEntriesAndThereIsNoPolicy) {
  const FrontendAssets assets = frontend_assets();
  std::set<std::string> keys;
  // The callback receives each key together with the result of decoding its bytes, so a damaged
  // entry shows up here as a failed result.
  assets.for_each([&](std::string_view key, Result<std::vector<std::uint8_t>> bytes) {
    EXPECT_TRUE(bytes) << key;
    keys.emplace(key);
  });
  EXPECT_EQ(keys, (std::set<std::string>{"/logo-transparent.png", "/splash.html", "/startup-error.html"}));
  EXPECT_TRUE(assets.global_csp_hashes.empty());
  EXPECT_TRUE(assets.page_csp_hashes.empty());
  // With both hash tables empty, no page has a policy to return.
  EXPECT_FALSE(assets.csp_hashes("/splash.html"));
}

TEST(FrontendAssets, PagesAreStoredCompressedWithCrlfLineEnds) {
  const FrontendAssets assets = frontend_assets();
  for (const char* key : {"/splash.html", "/startup-error.html"}) {
    std::size_t stored = 0;
    // Scans the slots for the stored, still compressed, size of the page.
    for (const auto& entry : assets.slots)
      if (entry.key == key) stored = entry.stored.size();
    std::string page = as_text(**assets.get(key));
    // The stored bytes must be less than half the decoded page; for example, a 10000-byte page
    // must be stored in under 5000 bytes.
    EXPECT_LT(stored * 2, page.size()) << key << " stored " << stored;
    EXPECT_FALSE(page.starts_with("\xEF\xBB\xBF")) << key;
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\r\n")) << key;
    EXPECT_TRUE(page.ends_with("</html>\r\n")) << key;
    // Every line feed must follow a carriage return; the i > 0 test keeps page[i - 1] from reading
    // before the start.
    for (std::size_t i = 0; i < page.size(); ++i) {
      if (page[i] == '\n') {
        ASSERT_TRUE(i > 0 && page[i - 1] == '\r') << key << " bare line feed at " << i;
      }
    }
    // No policy tag, nonce or script is injected into the stored pages.
    EXPECT_EQ(page.find("Content-Security-Policy"), std::string::npos) << key;
    EXPECT_EQ(page.find("nonce"), std::string::npos) << key;
  }
}

// The PNG layout is an 8-byte signature, then the IHDR chunk's length and type, then width and
// height as big-endian values at 16 and 20. Bit depth, colour type and interlace follow at 24, 25
// and 28. Thirty-three bytes cover the signature and the whole IHDR chunk.
TEST(FrontendAssets, TheLogoIsA512SquareRgbaPng) {
  std::string png = as_text(**frontend_assets().get("/logo-transparent.png"));
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(png[at])) << 24 | std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint8_t(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 512u);
  EXPECT_EQ(be32(20), 512u);
  EXPECT_EQ(png[24], 8);  // bits per channel
  EXPECT_EQ(png[25], 6);  // RGBA
  EXPECT_EQ(png[28], 0);  // not interlaced
}

// The buffer is brotli's worst-case size plus some spare. The size is passed in as the capacity
// and comes back as the compressed length, which is what the buffer is trimmed to. The window size
// is 22.
std::vector<std::uint8_t> compress(const std::string& text, int quality = 11) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(BrotliDecode, RoundTrips) {
  // A fixed seed gives the same megabyte of random bytes on every run. Random bytes do not
  // compress, so they exercise the decoder on data brotli cannot shrink.
  std::mt19937 random(7);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = char(random());
  std::string repetitive;
  for (int i = 0; i < 20000; ++i) repetitive += "Запуск… строка " + std::to_string(i % 97) + "\r\n";
  // The empty text and a single byte cover the smallest streams. Each text is tried at the fastest
  // and the densest quality.
  for (const std::string& text : {std::string(), std::string("a"), repetitive, noise}) {
    for (int quality : {1, 11}) {
      auto decoded = brotli_decode(compress(text, quality));
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(as_text(*decoded), text) << "size " << text.size() << " quality " << quality;
    }
  }
}

TEST(BrotliDecode, DamagedStreamsAreErrors) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
  auto stream = compress(text);
  auto cut = stream;
  // Half a valid stream must be reported as running out of input, not as a corrupt stream.
  cut.resize(stream.size() / 2);
  auto truncated = brotli_decode(cut);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), "brotli decoder: unexpected end of input");

  // An empty input counts as an unexpected end as well.
  auto empty = brotli_decode({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "brotli decoder: unexpected end of input");

  auto trailing = stream;
  // One zero byte after a complete stream must be refused rather than ignored.
  trailing.push_back(0);
  auto extra = brotli_decode(trailing);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error(), "brotli decoder: data after the end of the stream");

  // Sixty-four 0xFF bytes must fail with some other decoder error, not the end-of-input text.
  std::vector<std::uint8_t> garbage(64, 0xFF);
  auto bad = brotli_decode(garbage);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("brotli decoder: ")) << bad.error();
  EXPECT_NE(bad.error(), "brotli decoder: unexpected end of input");
}

}  // namespace
}  // namespace velmora::context
