/*
 * Tests the binding of a recovery root. bind_root pins a folder only while it is still the object
 * whose identity was recorded, and verify_bound_root rechecks that later. open_bound_parent and
 * its helpers open folders beneath the root, and bound_entry_identity takes entry identities
 * without following links. Each test is table-driven: it records the identity of a fresh folder
 * with identity_of, changes the tree, calls the function and compares error_text with the expected
 * text, where an empty expectation marks success. A bound root keeps what it opens, so later
 * checks can look at the handles in pinned and parents.
 */
#include "update_recovery/files/bound_root.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/recovery_fixtures.hpp"
#include "update_state/files/reparse.hpp"

namespace velmora::update_recovery {
namespace {

namespace fs = std::filesystem;
using velmora::testing::error_text;
using velmora::testing::TempDir;

// Text expected whenever the path no longer leads to the folder whose identity was recorded,
// whether that folder was moved, replaced or re-created; both of the first two tests share it.
constexpr const char* kChanged = "Recovery bound root identity changed";

// Uses EXPECT rather than ASSERT, so a failed lookup is reported and the case still runs on with a
// fallback value instead of ending the whole test.
std::string identity_of(const fs::path& path) {
  auto identity = update_state::directory_identity(path);
  EXPECT_TRUE(identity) << identity.error();
  return identity.value_or("");
}

// Expected error when a symbolic link is met on the way; the text carries the full path of the
// link, not of its target.
std::string reparse(const fs::path& path) { return "Reparse update path: " + path.string(); }

// Only binding at the very folder whose identity was recorded succeeds; another folder, a
// re-created folder, a link to it, a file or a missing path is each refused with its own text.
TEST(BindRoot, RefusesWhatIsNotTheRecordedFolder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> arrange;  // the recorded folder is made first
    std::function<fs::path(const fs::path& root)> bind_at;
    std::function<std::string(const fs::path& root)> expected;
  };
  // Binds at the recorded path itself, for cases where what changes is the object at that path.
  auto same = [](const fs::path& root) { return root; };
  const Case cases[] = {
      {"the recorded folder", [](const fs::path&) {}, same, [](const fs::path&) { return std::string(); }},
      {"another folder", [](const fs::path& root) { fs::create_directory(root.parent_path() / "other"); },
       [](const fs::path& root) { return root.parent_path() / "other"; },
       [](const fs::path&) { return std::string(kChanged); }},
      {"re-created under the same name",
       [](const fs::path& root) {
         // Same name but a new directory, so the identity recorded before no longer matches and
         // binding reports kChanged instead of accepting the path.
         fs::remove(root);
         fs::create_directory(root);
       },
       same, [](const fs::path&) { return std::string(kChanged); }},
      {"a link to the folder",
       [](const fs::path& root) { fs::create_directory_symlink(root, root.parent_path() / "link"); },
       [](const fs::path& root) { return root.parent_path() / "link"; },
       [](const fs::path& root) { return reparse(root.parent_path() / "link"); }},
      {"a file", [](const fs::path& root) { velmora::testing::write_text(root.parent_path() / "file", "x"); },
       [](const fs::path& root) { return root.parent_path() / "file"; },
       [](const fs::path&) { return std::string("Invalid recovery parent handle"); }},
      {"nothing", [](const fs::path&) {}, [](const fs::path& root) { return root.parent_path() / "absent"; },
       [](const fs::path&) { return std::string("No such file or directory (os error 2)"); }},
  };
  // Each case gets its own TempDir, so links and files made by one case never meet the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directory(root);
    // Recorded before arrange runs, so any replacement that arrange makes no longer matches.
    const std::string recorded = identity_of(root);
    c.arrange(root);
    auto bound = bind_root(c.bind_at(root), recorded);
    EXPECT_EQ(error_text(bound), c.expected(root));
    // A successful binding starts with the root as its first pinned entry and no parents;
    // open_bound_parent adds to parents later.
    if (bound) {
      EXPECT_EQ(bound->path, root);
      EXPECT_EQ(bound->identity, recorded);
      EXPECT_EQ(bound->pinned.front().path, root);
      EXPECT_TRUE(bound->parents.empty());
    }
  }
}

// Binding succeeds first; each change made afterwards must be caught by verify_bound_root,
// including a rename of the folder itself, which keeps the object but moves it off the path, and a
// rename of an ancestor.
TEST(VerifyBoundRoot, NoticesTheFolderMovedReplacedOrDeleted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> change;
    std::function<std::string(const fs::path& root)> expected;
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, [](const fs::path&) { return std::string(); }},
      {"renamed away", [](const fs::path& root) { fs::rename(root, root.parent_path() / "moved"); },
       [](const fs::path&) { return std::string(kChanged); }},
      {"replaced by another folder",
       [](const fs::path& root) {
         fs::rename(root, root.parent_path() / "moved");
         fs::create_directory(root);
       },
       [](const fs::path&) { return std::string(kChanged); }},
      {"deleted and re-created",
       [](const fs::path& root) {
         fs::remove(root);
         fs::create_directory(root);
       },
       [](const fs::path&) { return std::string(kChanged); }},
      {"an ancestor renamed",
       [](const fs::path& root) { fs::rename(root.parent_path(), root.parent_path().string() + "-moved"); },
       [](const fs::path&) { return std::string(kChanged); }},
      {"replaced by a link to the moved folder",
       [](const fs::path& root) {
         // The link leads to the original folder, yet verification refuses it as a link instead of
         // following it.
         fs::rename(root, root.parent_path() / "moved");
         fs::create_directory_symlink(root.parent_path() / "moved", root);
       },
       [](const fs::path& root) { return reparse(root); }},
      {"replaced by a file",
       [](const fs::path& root) {
         fs::rename(root, root.parent_path() / "moved");
         // A plain file at the path fails the directory check rather than the identity comparison.
         velmora::testing::write_text(root, "x");
       },
       [](const fs::path&) { return std::string("Update identity is not a directory"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path base = dir / "base";
    // Nested one level below base, so the ancestor case can rename base without touching the
    // TempDir itself.
    const fs::path root = base / "root";
    fs::create_directories(root);
    auto bound = bind_root(root, identity_of(root));
    ASSERT_TRUE(bound) << bound.error();
    c.change(root);
    EXPECT_EQ(error_text(verify_bound_root(*bound)), c.expected(root));
    // Removes the folder left by the ancestor-rename case; in the other cases it is absent, and
    // remove_all then returns 0 without failing.
    fs::remove_all(base.string() + "-moved");
  }
}

// open_bound_parent returns an error, an empty optional when a folder on the way is absent, or a
// handle to the folder that holds the relative path; each handle is also kept in the root's
// parents.
TEST(OpenBoundParent, HoldsExistingParentsAndReportsTheRest) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "skill-store");
  velmora::testing::write_text(root / "file", "x");
  // A directory link to a real folder, so following it would succeed; the expected reparse error
  // shows that it is refused.
  fs::create_directory_symlink(root / "skill-store", root / "link");
  auto bound = bind_root(root, identity_of(root));
  ASSERT_TRUE(bound) << bound.error();

  struct Case {
    const char* relative;
    std::string expected;
    bool present;
    std::string parent;  // the folder the handle must be, when present
  };
  const Case cases[] = {
      {"conversations.json", "", true, root},
      {"skill-store/active.json", "", true, root / "skill-store"},
      {"absent/active.json", "", false, ""},
      {"absent/deeper/active.json", "", false, ""},
      {"file/active.json", "Bound parent is not a directory", false, ""},
      {"link/active.json", reparse(root / "link"), false, ""},
      {"../escape", "Unsafe Windows update path", false, ""},
      {"a\\b", "Unsafe update path", false, ""},
  };
  // Counts successful opens, compared at the end with the number of handles the root kept.
  std::size_t held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto parent = open_bound_parent(*bound, c.relative);
    EXPECT_EQ(error_text(parent), c.expected);
    // On error there is no optional to inspect; present and parent only matter for successful
    // opens.
    if (!parent) continue;
    EXPECT_EQ(parent->has_value(), c.present);
    if (*parent) {
      ++held;
      // The handle's identity text must equal the directory identity taken by path, so both routes
      // yield the same form.
      EXPECT_EQ(file_identity_text(**parent).value_or("?"), identity_of(c.parent));
      // Each new handle is appended, so the last entry of parents is the one just opened.
      EXPECT_EQ(file_identity_text(bound->parents.back()).value_or("?"), identity_of(c.parent));
    }
  }
  // Every opened parent stays held by the root, whatever the caller did with its copy.
  EXPECT_EQ(bound->parents.size(), held);
  // require_bound_parent turns the absent case, which open_bound_parent accepts, into an error.
  EXPECT_EQ(error_text(require_bound_parent(*bound, "absent/x")), "Bound parent is absent");
  EXPECT_EQ(bound_parent_identity(*bound, "skill-store/x").value_or("?"), identity_of(root / "skill-store"));
  // Failures leave the root usable.
  EXPECT_TRUE(verify_bound_root(*bound));
}

// Regular files, FIFOs and folders all get an identity. An absent entry gives none without an
// error, even below an absent folder. A link is refused whether its target exists or it dangles.
TEST(Identities, AreTakenWithoutFollowingLinks) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "sub");
  velmora::testing::write_text(root / "sub" / "file", "x");
  // A FIFO is neither a regular file nor a directory; this case shows that such an entry still has
  // an identity.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_symlink(root / "sub" / "file", root / "link");
  fs::create_symlink(root / "nowhere", root / "dangling");
  auto bound = bind_root(root, identity_of(root));
  ASSERT_TRUE(bound) << bound.error();

  struct Case {
    const char* relative;
    std::string expected;
    bool present;
  };
  const Case cases[] = {
      {"sub/file", "", true},
      {"fifo", "", true},
      {"sub", "", true},
      {"absent", "", false},
      {"absent/file", "", false},
      {"link", reparse(root / "link"), false},
      {"dangling", reparse(root / "dangling"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto identity = bound_entry_identity(*bound, c.relative);
    EXPECT_EQ(error_text(identity), c.expected);
    if (!identity) continue;
    // ASSERT, because the dereference below needs the presence to match.
    ASSERT_EQ(identity->has_value(), c.present);
    if (*identity) {
      // bound_entry_identity and recovery_identity by path must agree for the same entry.
      EXPECT_EQ(**identity, recovery_identity(root / c.relative).value_or("?"));
    }
  }
  // The identity survives a rename and differs between objects.
  const std::string before = recovery_identity(root / "sub" / "file").value();
  fs::rename(root / "sub" / "file", root / "sub" / "renamed");
  EXPECT_EQ(recovery_identity(root / "sub" / "renamed").value_or("?"), before);
  EXPECT_NE(recovery_identity(root / "fifo").value_or("?"), before);
  // After the rename the old name is gone, so the lookup fails with the system's errno 2 text
  // rather than returning an empty value.
  EXPECT_EQ(error_text(recovery_identity(root / "sub" / "file")), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::update_recovery
