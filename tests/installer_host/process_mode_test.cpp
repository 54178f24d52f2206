/*
 * Tests run_process_mode, which decides from the argument list whether this process runs as the
 * installer helper: it returns none when it does not, 2 for the helper switch with the wrong
 * number of arguments, and 1 for a helper run that fails. A failed run writes its error text to
 * error.txt in the control folder, encoded by utf16le_with_bom. Before writing anything it checks
 * that the control folder is usable and that error.txt is not a link, FIFO or other non-regular
 * file. Every run here is refused before any stage, so an empty set of transactions is passed and
 * none of them is ever called.
 */
#include "installer_host/process_mode.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "fixtures/temp_dir.hpp"
#include "installer_host/error_file.hpp"

namespace velmora::installer_host {
namespace {

namespace fs = std::filesystem;

// None of these runs gets as far as a stage.
const InstallerTransactions kNoTransactions{};

using velmora::testing::read_text;

TEST(ProcessMode, OnlyTheExactSwitchAsFirstArgumentSelectsTheHelper) {
  testing::TempDir control;
  const std::string dir = control.path().string();
  struct Case {
    std::vector<std::string> args;
    // None means the arguments did not select helper mode.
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
      {{"--installer-helper", "/install", dir, "/payload", "1", "Install"}, 1},
  };
  for (auto& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    EXPECT_EQ(run_process_mode(c.args, kNoTransactions), c.code) << joined;
  }
  // Only the last case names a real control folder, so this error.txt can only come from it.
  const std::string written = read_text(control.path() / "error.txt");
  EXPECT_EQ(written, utf16le_with_bom("Invalid installer helper mode"));
}

// A run that is refused at its first check, so nothing but the control
// folder is ever touched.
std::vector<std::string> helper_args(const std::string& control_dir) {
  return {"--installer-helper", "/install", control_dir, "/payload", "1", "Install"};
}

// Runs in its own working folder, which must stay empty: an empty control
// argument must not turn into "error.txt" there.
TEST(ProcessMode, AnUnusableControlFolderIsRefusedBeforeAnythingIsWritten) {
  testing::TempDir root;
  const fs::path work = root / "work";
  fs::create_directory(work);
  testing::write_text(root / "file", "x");
  fs::create_symlink(root / "absent", root / "dangling");
  const fs::path before = fs::current_path();
  // The working folder becomes work, so an empty control argument that resolved to a bare
  // error.txt would land here.
  fs::current_path(work);
  struct Case {
    const char* what;
    std::string control_dir;
  } cases[] = {
      {"empty", ""},
      {"missing", (root / "absent").string()},
      {"a regular file", (root / "file").string()},
      {"a link to nothing", (root / "dangling").string()},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const std::optional<int> code = run_process_mode(helper_args(c.control_dir), kNoTransactions);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1) << c.what;
    EXPECT_NE(err.find("control folder"), std::string::npos) << c.what << ": " << err;
    // The message must end with a newline.
    EXPECT_EQ(err.back(), '\n') << c.what;
  }
  // The working folder is restored before the checks and before the temporary folder is removed.
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(read_text(root / "file"), "x");
  // The dangling link's target must not have been created by a write through the link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "absent")));
}

// error.txt that is not a regular file is neither followed nor waited on:
// the helper still ends with 1 and says why on standard error.
TEST(ProcessMode, AnErrorFileThatIsNoRegularFileIsNotWritten) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& control, const fs::path& outside)> plant;
  } cases[] = {
      {"a link to a file outside",
       [](const fs::path& control, const fs::path& outside) {
         testing::write_text(outside, "keep");
         fs::create_symlink(outside, control / "error.txt");
       }},
      {"a dangling link",
       [](const fs::path& control, const fs::path& outside) { fs::create_symlink(outside, control / "error.txt"); }},
      {"a FIFO without reader",
       [](const fs::path& control, const fs::path&) { ASSERT_EQ(::mkfifo((control / "error.txt").c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    const fs::path control = root / "control";
    const fs::path outside = root / "outside.txt";
    fs::create_directory(control);
    c.plant(control, outside);
    // Noted before the run, so the check below can tell a kept outside file from one the run
    // created.
    const bool had_outside = fs::exists(outside);
    ::testing::internal::CaptureStderr();
    const std::optional<int> code = run_process_mode(helper_args(control.string()), kNoTransactions);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1) << c.what;
    EXPECT_NE(err.find("error.txt not written"), std::string::npos) << c.what << ": " << err;
    if (had_outside)
      EXPECT_EQ(read_text(outside), "keep") << c.what;
    else
      EXPECT_FALSE(fs::exists(outside)) << c.what;
  }
}

// The expected bytes cover empty text, ASCII, a two-byte UTF-8 character, a four-byte sequence and
// an invalid byte.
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
