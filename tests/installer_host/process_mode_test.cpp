#include "installer_host/process_mode.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixtures/temp_dir.hpp"
#include "installer_host/error_file.hpp"

namespace velmora::installer_host {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ProcessMode, OnlyTheExactSwitchAsFirstArgumentSelectsTheHelper) {
  testing::TempDir control;
  const std::string dir = control.path().string();
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code;
  } cases[] = {
      {{}, std::nullopt},
      {{"--desktop"}, std::nullopt},
      {{"--Installer-Helper", "a", "b", "c", "1", "install"}, std::nullopt},
      {{"x", "--installer-helper", "a", "b", "c", "1", "install"}, std::nullopt},
      {{"--installer-helper="}, std::nullopt},
      {{"--installer-helper"}, 2},
      {{"--installer-helper", "a", "b", "c", "1"}, 2},
      {{"--installer-helper", "a", "b", "c", "1", "install", "extra"}, 2},
      // Five arguments run the helper, whose failure is reported in error.txt.
      {{"--installer-helper", "/install", dir, "/payload", "1", "install"}, 1},
  };
  for (auto& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    EXPECT_EQ(run_process_mode(c.args), c.code) << joined;
  }
  const std::string written = read_bytes(control.path() / "error.txt");
  EXPECT_EQ(written, utf16le_with_bom("The installer helper is not available in this build"));
}

TEST(ErrorFile, Utf16LittleEndianWithByteOrderMark) {
  struct Case {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"", std::string("\xFF\xFE", 2)},
      {"Ok", std::string("\xFF\xFEO\0k\0", 6)},
      {"Я", std::string("\xFF\xFE\x2F\x04", 4)},
      {"\xF0\x9F\x98\x80", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6)},  // U+1F600 as a surrogate pair
      {"a\xFF", std::string("\xFF\xFE"
                            "a\0\xFD\xFF",
                            6)},  // an invalid byte becomes U+FFFD
  };
  for (auto& c : cases) EXPECT_EQ(utf16le_with_bom(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace velmora::installer_host
