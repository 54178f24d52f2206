#include "base/text/path_text.hpp"

#include <gtest/gtest.h>

namespace velmora::base {
namespace {

TEST(StripVerbatimPrefix, RemovesOnlyTheDriveAndShareForms) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"(\\?\C:\Users\a)", R"(C:\Users\a)"},
      {R"(\\?\c:\)", R"(c:\)"},  // a bare drive root, lower-case letter
      {R"(\\?\Z:\x)", R"(Z:\x)"},
      {R"(\\?\UNC\server\share\x)", R"(\\server\share\x)"},
      {R"(\\?\unc\server\share)", R"(\\server\share)"},
      {R"(\\?\UnC\s)", R"(\\s)"},
      {R"(\\?\UNC\)", R"(\\)"},  // exactly the eight characters
      // Left alone: too short, no backslash after the colon, not a letter,
      // a volume path, UNC without its backslash, no prefix at all.
      {R"(\\?\C:)", R"(\\?\C:)"},
      {R"(\\?\C:x)", R"(\\?\C:x)"},
      {R"(\\?\1:\x)", R"(\\?\1:\x)"},
      {R"(\\?\Volume{1234}\x)", R"(\\?\Volume{1234}\x)"},
      {R"(\\?\UNCX\a)", R"(\\?\UNCX\a)"},
      {R"(\\?\UNC)", R"(\\?\UNC)"},
      {R"(\\.\C:\x)", R"(\\.\C:\x)"},
      {R"(C:\plain)", R"(C:\plain)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {"/home/user/data", "/home/user/data"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_verbatim_prefix(std::string_view(c.in)), c.out) << c.in;
    EXPECT_EQ(strip_verbatim_prefix(std::filesystem::path(c.in)), std::filesystem::path(c.out)) << c.in;
  }
}

}  // namespace
}  // namespace velmora::base
