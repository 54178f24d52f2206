// Path text operations and the named base folders that pages resolve.

#include "shell/path_operations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "scoped_env.hpp"
#include "shell/base_directories.hpp"

namespace velmora::shell {
namespace {

// Each pair is an input and the normalize_path result it must give. Empty becomes ".", repeated
// separators collapse and "." parts drop. For absolute paths a ".." above the root is discarded
// ("/a/b/../../.." gives "/"), while a relative path keeps it ("a/../.." gives ".."). A trailing
// slash goes everywhere except on the root, and non-ASCII names pass through unchanged.
TEST(PathOperations, NormalizeResolvesDotsAndSeparatorsLexically) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../../..", "/"},
      {"/../x", "/x"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a/./b/../c", "../../a/c"},
      {"./a", "a"},
      {"a/b/..//c", "a/c"},
      {"/папка/./файл", "/папка/файл"},
  };
  // The input is streamed into the failure message so that a failing row names itself.
  for (const auto& [in, expected] : cases) EXPECT_EQ(normalize_path(in), expected) << in;
}

// An absolute part discards everything joined before it ({"a", "/etc", "passwd"} gives
// "/etc/passwd"). Empty parts are skipped, and the joined text is normalized, so "docs/" then
// "../x" cancel to "/home/u/x". No parts at all gives ".".
TEST(PathOperations, JoinStartsOverAtAnAbsolutePartAndNormalizes) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{}, "."},
      {{"a", "b", "c.txt"}, "a/b/c.txt"},
      {{"/home/u", "docs/", "../x"}, "/home/u/x"},
      {{"a", "/etc", "passwd"}, "/etc/passwd"},
      {{"", "a", "", "b"}, "a/b"},
      {{"/", ".."}, "/"},
  };
  for (const auto& [parts, expected] : cases) EXPECT_EQ(join_paths(parts), expected) << testing::PrintToString(parts);
}

// resolve_paths joins its parts after the process's current folder, so an empty list yields that
// folder normalized and a later absolute part replaces it; every call here must succeed, since
// value() is taken.
TEST(PathOperations, ResolveStartsFromTheCurrentFolder) {
  const std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(resolve_paths({}).value(), normalize_path(here));
  // "a" followed by "../b" cancels to "b" under the current folder; with a current folder of /w
  // the result is /w/b.
  EXPECT_EQ(resolve_paths({"a", "../b"}).value(), join_paths({here, "b"}));
  EXPECT_EQ(resolve_paths({"x", "/abs", "y/"}).value(), "/abs/y");
}

TEST(PathOperations, DirnameBasenameExtnameAndIsAbsolute) {
  struct Case {
    std::string path;
    std::string dirname;
    std::optional<std::string> basename;  // none: an error
    // The extension without its dot, taken after the last dot; a name whose only dot is its first
    // character, such as ".profile" or "..", has none.
    std::optional<std::string> extname;
    bool absolute;
  };
  const std::vector<Case> cases{
      {"/a/b/c.txt", "/a/b", "c.txt", "txt", true},
      {"/a/b/", "/a", "b", std::nullopt, true},
      {"/a", "/", "a", std::nullopt, true},
      {"/", "/", std::nullopt, std::nullopt, true},
      {"", ".", std::nullopt, std::nullopt, false},
      {"file", ".", "file", std::nullopt, false},
      {"a//b.tar.gz//", "a", "b.tar.gz", "gz", false},
      {".profile", ".", ".profile", std::nullopt, false},
      {"dir/.hidden.conf", "dir", ".hidden.conf", "conf", false},
      {"dir/..", "dir", "..", std::nullopt, false},
  };
  // All four functions ignore trailing slashes: "/a/b/" has dirname "/a" and basename "b", and
  // "a//b.tar.gz//" gives "a" and "b.tar.gz". The root and the empty path have no basename, so
  // path_basename reports an error for them.
  for (const auto& c : cases) {
    // Tags every failure in this iteration with the path being checked.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_dirname(c.path), c.dirname);
    auto base = path_basename(c.path, std::nullopt);
    // The result is turned into an optional, so an error compares equal to std::nullopt without
    // its text being read.
    EXPECT_EQ(base ? std::optional(*base) : std::nullopt, c.basename);
    auto ext = path_extname(c.path);
    EXPECT_EQ(ext ? std::optional(*ext) : std::nullopt, c.extname);
    EXPECT_EQ(path_is_absolute(c.path), c.absolute);
  }
}

// A suffix is removed only when the name ends with it and is longer than it, so ".html" with
// suffix ".html" stays whole. The suffix need not begin with a dot ("html" leaves "page."),
// trailing slashes are dropped before matching, and an empty suffix changes nothing.
TEST(PathOperations, BasenameDropsAMatchingSuffixButNeverTheWholeName) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"/a/page.html", ".html", "page"},  {"/a/page.html", ".htm", "page.html"}, {"/a/.html", ".html", ".html"},
      {"/a/page.html/", "html", "page."}, {"/a/page.html", "", "page.html"},
  };
  for (const auto& [path, suffix, expected] : cases) EXPECT_EQ(path_basename(path, suffix).value(), expected) << path;
}

class BaseDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the run's random seed and the test name, so different tests and
    // different runs use different folders.
    root_ = std::filesystem::temp_directory_path() /
            ("velmora-base-dirs-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same seed and test name before creating the
    // folders afresh.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "home/.config");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

// With HOME inside the scratch folder, the other XDG variables unset and a user-dirs.dirs file
// written, every number from 1 to 23 must map to a directory, and each resolves to its expected
// folder or fails.
TEST_F(BaseDirectories, EachNumberResolvesOnTheDesktopsConventions) {
  const std::string home = (root_ / "home").string();
  ScopedEnv env;
  env.set("HOME", home);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_BIN_HOME", "TMPDIR"})
    env.set(name, std::nullopt);
  env.set("XDG_RUNTIME_DIR", "/run/user/4242");
  {
    // The inner scope closes the stream, so the file is flushed before the resolver reads it.
    std::ofstream dirs(root_ / "home/.config/user-dirs.dirs");
    // The entries exercise the parser: a comment line, a non-ASCII folder name, an absolute path
    // kept as it is, a relative entry that yields no folder, and a repeated key with leading
    // spaces. In that last case the later entry wins, giving Music rather than Old.
    dirs << "# written by xdg-user-dirs-update\n"
            "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n"
            "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
            "XDG_TEMPLATES_DIR=\"$HOME/\"\n"
            "XDG_PUBLICSHARE_DIR=\"/srv/public\"\n"
            "XDG_DOCUMENTS_DIR=\"relative/docs\"\n"
            "XDG_MUSIC_DIR=\"$HOME/Old\"\n"
            "  XDG_MUSIC_DIR=\"$HOME/Music\"\n"
            "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n";
  }
  // The identifier is appended to the application-specific folders. The resource folder is given
  // with "." and a trailing slash and is expected back normalized as "/opt/velmora/resources".
  const BaseDirectoryContext context{"ai.velmora.desktop", std::filesystem::path("/opt/velmora/./resources/")};
  using B = BaseDirectory;
  const std::vector<std::pair<std::uint64_t, std::optional<std::string>>> cases{
      {1, home + "/Music"},
      {2, home + "/.cache"},
      {3, home + "/.config"},
      {4, home + "/.local/share"},
      {5, home + "/.local/share"},
      {6, std::nullopt},  // a relative entry is not a folder
      {7, home + "/Downloads"},
      {8, home + "/Pictures"},
      {9, "/srv/public"},
      {10, std::nullopt},  // no entry
      {11, "/opt/velmora/resources"},
      {12, "/tmp"},
      {13, home + "/.config/ai.velmora.desktop"},
      {14, home + "/.local/share/ai.velmora.desktop"},
      {15, home + "/.local/share/ai.velmora.desktop"},
      {16, home + "/.cache/ai.velmora.desktop"},
      {17, home + "/.config/ai.velmora.desktop/logs"},
      {18, home + "/Рабочий стол"},
      {19, home + "/.local/bin"},
      {20, home + "/.local/share/fonts"},
      {21, home},
      {22, "/run/user/4242"},
      {23, home},
  };
  for (const auto& [number, expected] : cases) {
    // Every number in the table must map to a directory. The directory's name is traced so that
    // failures show the name, not the number.
    auto directory = base_directory_from_number(number);
    ASSERT_TRUE(directory) << number;
    SCOPED_TRACE(std::string(base_directory_name(*directory)));
    auto resolved = resolve_base_directory(*directory, context);
    if (expected)
      EXPECT_EQ(resolved.value_or("error: " + resolved.error()), *expected);
    else
      EXPECT_FALSE(resolved) << *resolved;
  }
  // Zero and numbers past 23 map to no directory.
  for (std::uint64_t outside : {0u, 24u, 65535u}) EXPECT_FALSE(base_directory_from_number(outside)) << outside;
  EXPECT_EQ(base_directory_name(B::AppLog), "AppLog");
}

// Absolute XDG values replace the HOME defaults, and a trailing slash is normalized away
// ("/var/cache/u/" plus "id.x" gives "/var/cache/u/id.x"). A relative XDG_DATA_HOME is ignored and
// the default applies, but a relative XDG_RUNTIME_DIR leaves Runtime unresolved.
TEST_F(BaseDirectories, AbsoluteXdgVariablesWinAndRelativeOnesAreIgnored) {
  const std::string home = (root_ / "home").string();
  ScopedEnv env;
  env.set("HOME", home);
  env.set("XDG_CONFIG_HOME", (root_ / "conf").string());
  env.set("XDG_DATA_HOME", "relative/data");
  env.set("XDG_CACHE_HOME", "/var/cache/u/");
  env.set("XDG_BIN_HOME", (root_ / "bin").string());
  env.set("XDG_RUNTIME_DIR", "run");
  env.set("TMPDIR", "/var/tmp/u");
  // user-dirs.dirs is read from the configuration folder the variable names.
  std::filesystem::create_directories(root_ / "conf");
  std::ofstream(root_ / "conf/user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Видео\"\n";
  // No resource folder is given, so Resource must fail.
  const BaseDirectoryContext context{"id.x", std::nullopt};
  const std::vector<std::pair<BaseDirectory, std::optional<std::string>>> cases{
      {BaseDirectory::AppConfig, (root_ / "conf/id.x").string()},
      {BaseDirectory::AppData, home + "/.local/share/id.x"},
      {BaseDirectory::AppCache, "/var/cache/u/id.x"},
      {BaseDirectory::Executable, (root_ / "bin").string()},
      {BaseDirectory::Runtime, std::nullopt},
      {BaseDirectory::Temp, "/var/tmp/u"},
      {BaseDirectory::Video, home + "/Видео"},
      {BaseDirectory::Download, std::nullopt},
      {BaseDirectory::Resource, std::nullopt},
  };
  for (const auto& [directory, expected] : cases) {
    SCOPED_TRACE(std::string(base_directory_name(directory)));
    auto resolved = resolve_base_directory(directory, context);
    if (expected)
      EXPECT_EQ(resolved.value_or("error: " + resolved.error()), *expected);
    else
      EXPECT_FALSE(resolved) << *resolved;
  }
  // Without HOME, Home fails, and so does AppData, whose variable here is relative and whose
  // fallback lies under HOME.
  env.set("HOME", std::nullopt);
  EXPECT_FALSE(resolve_base_directory(BaseDirectory::Home, context));
  EXPECT_FALSE(resolve_base_directory(BaseDirectory::AppData, context));
}

// A folder at the user-dirs.dirs path counts as no folder list at all. Download therefore fails
// with the "names no DOWNLOAD folder" text rather than a read error.
TEST_F(BaseDirectories, AUserDirsEntryThatIsNotARegularFileIsNoFolderList) {
  const std::string home = (root_ / "home").string();
  ScopedEnv env;
  env.set("HOME", home);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  std::filesystem::create_directories(root_ / "home/.config/user-dirs.dirs");
  auto resolved = resolve_base_directory(BaseDirectory::Download, {"id", std::nullopt});
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), "this desktop names no DOWNLOAD folder");
}

}  // namespace
}  // namespace velmora::shell
