#include "update_state/inventory/path_safety.hpp"

#include <gtest/gtest.h>

namespace velmora::update_state {
namespace {

constexpr const char* kOk = "";
constexpr const char* kUnsafe = "Unsafe update path";
constexpr const char* kWindows = "Unsafe Windows update path";

struct PathCase {
  std::string text;
  const char* error;  // kOk when the path is safe
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class SafeUpdatePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(SafeUpdatePath, AcceptsOrRefusesWithTheRightText) {
  const PathCase& c = GetParam();
  auto result = safe_update_path(c.text);
  if (std::string(c.error).empty()) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->generic_string(), c.text);
  } else {
    ASSERT_FALSE(result.has_value()) << "accepted: " << result->generic_string();
    EXPECT_EQ(result.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SafeUpdatePath,
    ::testing::Values(
        // Plain names, hidden names and inner dots.
        PathCase{"a", kOk}, PathCase{"resources/app/server.js", kOk}, PathCase{".hidden", kOk},
        PathCase{"dir/.gitkeep", kOk}, PathCase{"b..c", kOk}, PathCase{"a b/c d.txt", kOk},
        // Empty path, control characters and the eight forbidden characters.
        PathCase{"", kUnsafe}, PathCase{"a\\b", kUnsafe}, PathCase{"a\tb", kUnsafe}, PathCase{"a\x1f", kUnsafe},
        PathCase{std::string("a\0b", 3), kUnsafe}, PathCase{"c:/x", kUnsafe}, PathCase{"a*", kUnsafe},
        PathCase{"a?", kUnsafe}, PathCase{"a\"b", kUnsafe}, PathCase{"a<b", kUnsafe}, PathCase{"a>b", kUnsafe},
        PathCase{"a|b", kUnsafe}, PathCase{"a\x7f", kOk},
        // Character rules come before component rules.
        PathCase{"../a\\b", kUnsafe},
        // Malformed UTF-8 is never a safe path.
        PathCase{"a\xff", kUnsafe}, PathCase{"\xc3", kUnsafe}, PathCase{"\xed\xa0\x80", kUnsafe},
        // NFC: e + combining acute is refused, the precomposed letter passes.
        PathCase{"caf\x65\xcc\x81", kUnsafe}, PathCase{"caf\xc3\xa9", kOk},
        // The Kelvin sign and the Ohm sign normalise to K and Omega.
        PathCase{"\xe2\x84\xaa.txt", kUnsafe}, PathCase{"\xe2\x84\xa6", kUnsafe}, PathCase{"\xce\xa9", kOk},
        // Dotted capital I is already NFC, so it is a valid name.
        PathCase{"\xc4\xb0.txt", kOk},
        // Empty, "." and ".." components; trailing space or dot.
        PathCase{"/a", kWindows}, PathCase{"a/", kWindows}, PathCase{"a//b", kWindows}, PathCase{".", kWindows},
        PathCase{"..", kWindows}, PathCase{"a/./b", kWindows}, PathCase{"a/../b", kWindows}, PathCase{"a./b", kWindows},
        PathCase{"a /b", kWindows}, PathCase{"a/b.", kWindows}, PathCase{"a/b ", kWindows}, PathCase{"/", kWindows},
        // Reserved device names, by stem, ASCII letters folded.
        PathCase{"aux.json", kWindows}, PathCase{"Nul", kWindows}, PathCase{"com1.log", kWindows},
        PathCase{"LPT9", kWindows}, PathCase{"COM1", kWindows}, PathCase{"con.tar.gz", kWindows},
        PathCase{"PrN", kWindows}, PathCase{"x/aux/y", kWindows}, PathCase{"com\xc2\xb2", kWindows},
        PathCase{"Lpt\xc2\xb9.txt", kWindows}, PathCase{"com\xc2\xb3.x", kWindows},
        // Not reserved.
        PathCase{"com0", kOk}, PathCase{"auxiliary", kOk}, PathCase{"lpt10", kOk}, PathCase{"console", kOk},
        PathCase{"lpt", kOk}, PathCase{"conx", kOk}, PathCase{"com\xe2\x81\xb4", kOk},  // superscript four
        PathCase{"com\xc2\xb9\xc2\xb9", kOk},                                           // two superscript ones
        PathCase{"x.con", kOk}, PathCase{"acon", kOk}));

}  // namespace
}  // namespace velmora::update_state
