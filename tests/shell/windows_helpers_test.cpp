// The helpers around the shell's windows: the JSON string literal for page
// scripts, the window-state label filter and the splash version.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/reader.hpp"
#include "odd_files.hpp"
#include "shell/windows.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

TEST(JsonStringLiteral, EscapesExactlyWhatJsonNeeds) {
  struct Case {
    std::string input;
    std::string literal;
  };
  const std::vector<Case> cases{
      {"0.5.5", "\"0.5.5\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Users\\a", "\"C:\\\\Users\\\\a\""},
      {"a/b</script>", "\"a/b</script>\""},
      {"line1\nline2\r\n", "\"line1\\nline2\\r\\n\""},
      {"\b\t\f", "\"\\b\\t\\f\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"Запуск — агент", "\"Запуск — агент\""},
      {"emoji \xF0\x9F\x98\x80", "\"emoji \xF0\x9F\x98\x80\""},
      {"\u2028\u2029", "\"\u2028\u2029\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string_literal(c.input), c.literal) << c.input;
}

TEST(JsonStringLiteral, InvalidUtf8IsReplacedSoTheLiteralStaysValid) {
  struct Case {
    std::string input;
    std::string literal;
  };
  // U+FFFD as its three UTF-8 bytes, which each rejected input byte or truncated sequence becomes.
  const std::string fffd = "\xEF\xBF\xBD";
  // Replacement counts: a truncated multi-byte start gives one, while an overlong, surrogate or
  // above-range form gives one per byte, e.g. four for F4 90 80 80.
  const std::vector<Case> cases{
      {"a\xFF"
       "b",
       "\"a" + fffd + "b\""},
      {"\xC3", "\"" + fffd + "\""},  // truncated at the end
      {"\xE2\x82"
       "x",
       "\"" + fffd + "x\""},                                          // truncated three-byte form: one replacement
      {"\xC0\xAF", "\"" + fffd + fffd + "\""},                        // overlong
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},             // surrogate
      {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
      {"\x80\"", "\"" + fffd + "\\\"\""},
  };
  for (const auto& c : cases) {
    std::string literal = json_string_literal(c.input);
    EXPECT_EQ(literal, c.literal);
    // Matching the expected text is not enough: the literal must also parse back as a JSON string.
    auto parsed = base::parse_json(literal);
    EXPECT_TRUE(parsed && parsed->is_string()) << literal;
  }
}

TEST(WindowStateLabelFilter, KeepsPopOutsOut) {
  struct Case {
    std::string label;
    bool persisted;
  };
  // Only labels that begin with exactly "workspace-popout-", in that case, are not persisted; the
  // suffix may be empty or non-numeric, and a missing dash, other case or leading character keeps
  // the label.
  const std::vector<Case> cases{
      {"main", true},
      {"startup-error", true},
      {"workspace-popout-", false},
      {"workspace-popout-0", false},
      {"workspace-popout-12345", false},
      {"workspace-popout-x", false},
      {"workspace-popout", true},
      {"Workspace-popout-1", true},
      {"WORKSPACE-POPOUT-1", true},
      {"xworkspace-popout-1", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(window_state_label_filter(c.label), c.persisted) << c.label;
}

TEST(DistributionVersion, OnlyAStringMemberNamedVersionCounts) {
  const fs::path dir = fs::path(VELMORA_BINARY_DIR) / "test-output" / "distribution-version";
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> version;
  };
  // The version is kept only when the whole file is a single JSON object whose "version" member is
  // a string. It is returned untrimmed with escapes decoded, and a BOM, trailing text, invalid
  // UTF-8 or 129 levels of nesting yields none.
  const std::vector<Case> cases{
      {"plain", "{\"version\":\"0.5.5\"}", "0.5.5"},
      {"with other members and spacing", "{\n  \"channel\": \"stable\",\n  \"version\": \"1.2.3-rc.1\"\n}\n",
       "1.2.3-rc.1"},
      {"untrimmed", "{\"version\":\"  0.5.5 \"}", "  0.5.5 "},
      {"escapes kept", "{\"version\":\"a\\\"b\\u00e9\"}", "a\"b\xC3\xA9"},
      {"Cyrillic", "{\"version\":\"версия 5\"}", "версия 5"},
      {"missing file", std::nullopt, std::nullopt},
      {"number", "{\"version\": 5}", std::nullopt},
      {"null", "{\"version\": null}", std::nullopt},
      {"array", "[\"0.5.5\"]", std::nullopt},
      {"no member", "{\"Version\":\"0.5.5\"}", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":\"0.5.5\"}", std::nullopt},
      {"text after the value", "{\"version\":\"0.5.5\"} x", std::nullopt},
      {"two values", "{\"version\":\"0.5.5\"}{}", std::nullopt},
      {"not UTF-8", "{\"version\":\"0.5\xFF\"}", std::nullopt},
      {"empty", "", std::nullopt},
      {"nested too deep", std::string(129, '[') + std::string(129, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, so the "missing file" case cannot see a file left by
    // the case before it.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Binary mode writes the bytes exactly, so the BOM and the 0xFF byte reach the reader
    // unchanged.
    if (c.content) std::ofstream(dir / "distribution.json", std::ios::binary) << *c.content;
    EXPECT_EQ(read_distribution_version(dir), c.version) << c.what;
  }
  fs::remove_all(dir);
  // With the folder itself gone, the result is still none.
  EXPECT_EQ(read_distribution_version(dir), std::nullopt) << "missing folder";

  // Something else in the file's place is no version, at once.
  for (const auto& odd : testing::odd_files()) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Each odd kind sits where the file should be and must give none.
    testing::place_odd_file(dir / "distribution.json", odd.kind);
    EXPECT_EQ(read_distribution_version(dir), std::nullopt) << odd.name;
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "distribution.json", std::ios::binary)
      << "{\"version\":\"0.5.5\"}" << std::string(16 * 1024, ' ');
  EXPECT_EQ(read_distribution_version(dir), std::nullopt) << "over the limit";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::shell
