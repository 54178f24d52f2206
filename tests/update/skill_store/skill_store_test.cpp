// The skill store through real files: installs from a source folder and
// from backend staging, repairs through quarantine, the immutable set file,
// the active set, and what stays behind when an install stops half way.

#include "update/skill_store/skill_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/json/writer.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files/files.hpp"
#include "signing/release.hpp"
#include "update/skill_store/skills_catalog.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using base::JsonObject;
using base::JsonValue;
using testing::error_text;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

using velmora::testing::put;

// Two skills in a source folder laid out as installers ship them.
struct Store {
  // Each Store owns its temporary folder; it is declared first because members are built in
  // declaration order, and `data` and `source` below are paths inside it.
  TempDir dir;
  fs::path data = dir / "data";
  fs::path source = dir / "source";
  // The catalog of the two skills, made from the source folder once its files are written, so
  // later changes to those files make the source disagree with it.
  JsonValue catalog;

  // alpha holds a single file while beta-2 also holds a nested scripts folder, so the cases cover
  // a package with a subfolder.
  Store() {
    fs::create_directories(data);
    put(source / "alpha" / "SKILL.md", "# Alpha\n");
    put(source / "beta-2" / "SKILL.md", "# Beta\n");
    put(source / "beta-2" / "scripts" / "run.py", "print(1)\n");
    catalog = *signing::skills_catalog_of_folder(source);
  }
  // The set id names the immutable set file that an install writes.
  std::string id() const { return *verify_skills_catalog(catalog); }
  // Searches the catalog's skill list in order; an id not in the catalog gives an empty revision.
  std::string revision(const std::string& skill_id) const {
    for (const JsonValue& skill : catalog.find("skills")->as_list())
      if (skill.find("id")->as_string() == skill_id) return skill.find("revision")->as_string();
    return {};
  }
  // For example, `package("alpha")` is `data/skill-store/packages/alpha/<revision>`, as the layout
  // test below spells out.
  fs::path package(const std::string& skill_id) const { return skill_package_path(data, skill_id, revision(skill_id)); }
  fs::path store() const { return data / "skill-store"; }
};

// {store}, {source} and {alpha} in an expected text stand for the skill
// store, the source folder and alpha's package folder of `s`.
std::string expand(std::string text, const Store& s) {
  // Paths depend on each Store's temporary folder, so expected texts name them by placeholder and
  // are filled in per case.
  const std::pair<std::string, std::string> names[] = {
      {"{store}", s.store().string()},
      {"{source}", s.source.string()},
      {"{alpha}", s.package("alpha").string()},
  };
  // Only the first occurrence of each placeholder is replaced, which is enough since no expected
  // text uses one twice.
  for (const auto& [name, value] : names)
    if (auto at = text.find(name); at != std::string::npos) text.replace(at, name.size(), value);
  return text;
}

// One row: what is done to a fresh store, and the text then expected.
struct StoreCase {
  // Printed with a failing expectation to tell the rows apart.
  const char* name;
  std::function<void(Store&)> prepare;
  // Empty when the call is expected to succeed.
  std::string expected;  // see expand()
};

// `symlink_status` does not follow links, so a link counts as present even when its target is
// missing, unlike `fs::exists`.
bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// Only composes paths, so the folder `/d` need not exist.
TEST(SkillStore, LayoutBelowTheDataDirectory) {
  const fs::path data = "/d";
  EXPECT_EQ(skill_package_path(data, "alpha", "abc"), "/d/skill-store/packages/alpha/abc");
  EXPECT_EQ(skill_staging_path(data, "seed", "alpha"), "/d/skill-store/staging/seed/alpha");
  EXPECT_EQ(skill_quarantine_path(data, "tx", "alpha"), "/d/skill-store/quarantine/tx/alpha");
  EXPECT_EQ(skill_set_file_path(data, "0f"), "/d/skill-store/sets/0f.json");
  EXPECT_EQ(active_skill_set_path(data), "/d/skill-store/active.json");
}

TEST(SkillStore, InstallFromSourceCopiesVerifiesAndRecordsTheSet) {
  Store s;
  // Slot "seed" with a source folder: files are copied from source into staging, checked, then
  // moved into the package folders.
  ASSERT_EQ(error_text(install_skill_packages(s.data, s.catalog, "seed", &s.source)), "");
  EXPECT_EQ(read_text(s.package("alpha") / "SKILL.md"), "# Alpha\n");
  EXPECT_EQ(read_text(s.package("beta-2") / "scripts" / "run.py"), "print(1)\n");
  EXPECT_EQ(error_text(verify_skill_packages(s.data, s.catalog)), "");
  // The staged copies moved into place; nothing is left in the slot.
  EXPECT_TRUE(fs::is_empty(s.store() / "staging" / "seed"));
  EXPECT_FALSE(present(s.store() / "quarantine"));
  // The set file is the parsed catalog written compactly with sorted keys.
  EXPECT_EQ(read_text(skill_set_file_path(s.data, s.id())), base::write_json(s.catalog));
}

TEST(SkillStore, IntactPackagesAreNeverTouched) {
  Store s;
  ASSERT_EQ(error_text(install_skill_packages(s.data, s.catalog, "seed", &s.source)), "");
  // The same inode and write time afterwards show the package was neither replaced nor rewritten.
  const auto inode = platform::entry_info(s.package("alpha"))->inode;
  const fs::path marker = s.package("alpha") / "SKILL.md";
  const auto before = fs::last_write_time(marker);
  // Another slot: no staging folder appears, the set file is only checked.
  ASSERT_EQ(error_text(install_skill_packages(s.data, s.catalog, "installer", &s.source)), "");
  EXPECT_FALSE(present(s.store() / "staging" / "installer"));
  EXPECT_EQ(fs::last_write_time(marker), before);
  EXPECT_EQ(platform::entry_info(s.package("alpha"))->inode, inode);
  // Without a source, nothing staged is needed either.
  EXPECT_EQ(error_text(install_skill_packages(s.data, s.catalog, "tx-1", nullptr)), "");
  EXPECT_FALSE(present(s.store() / "staging" / "tx-1"));
}

// The backend's staging for slot "tx-7" stands in for a source folder when none is given.
TEST(SkillStore, InstallWithoutSourceTakesWhatTheBackendStaged) {
  Store s;
  ASSERT_TRUE(signing::stage_skill_packages(s.data, "tx-7", s.source).has_value());
  ASSERT_EQ(error_text(install_skill_packages(s.data, s.catalog, "tx-7", nullptr)), "");
  EXPECT_EQ(error_text(verify_skill_packages(s.data, s.catalog)), "");
  // The staged package was moved into place, not copied, so nothing of it is left in staging.
  EXPECT_FALSE(present(s.store() / "staging" / "tx-7" / "alpha"));
}

// Each fault lies in alpha's staging, and neither alpha's package nor the set file may appear
// afterwards.
TEST(SkillStore, InstallWithoutSourceRefusesBadStaging) {
  const StoreCase cases[] = {
      {"nothing staged", [](Store&) {}, "No such file or directory (os error 2)"},
      {"an extra staged file",
       [](Store& s) {
         ASSERT_TRUE(signing::stage_skill_packages(s.data, "tx", s.source).has_value());
         put(s.store() / "staging/tx/alpha/notes.txt", "x");
       },
       "Unexpected update inventory entry"},
      {"a staged file changed",
       [](Store& s) {
         ASSERT_TRUE(signing::stage_skill_packages(s.data, "tx", s.source).has_value());
         write_text(s.store() / "staging/tx/alpha/SKILL.md", "# alpha\n");
       },
       "Update hash mismatch: {store}/staging/tx/alpha/SKILL.md"},
  };
  for (const StoreCase& c : cases) {
    Store s;
    c.prepare(s);
    // The hash mismatch names the staged file's full path, hence the `{store}` placeholder.
    EXPECT_EQ(error_text(install_skill_packages(s.data, s.catalog, "tx", nullptr)), expand(c.expected, s)) << c.name;
    EXPECT_FALSE(present(s.package("alpha"))) << c.name;
    EXPECT_FALSE(present(skill_set_file_path(s.data, s.id()))) << c.name;
  }
}

// The unlisted file is simply skipped; every other row damages beta-2, which the catalog lists
// after alpha.
TEST(SkillStore, SourceFilesAreCheckedBeforeTheyAreCopied) {
  const StoreCase cases[] = {
      {"an unlisted source file is not copied", [](Store& s) { put(s.source / "beta-2" / "extra.txt", "x"); }, ""},
      {"a source file missing", [](Store& s) { fs::remove(s.source / "beta-2" / "scripts" / "run.py"); },
       "{source}/beta-2/scripts/run.py: No such file or directory (os error 2)"},
      {"a source file longer", [](Store& s) { write_text(s.source / "beta-2" / "SKILL.md", "# Beta!\n"); },
       "Update size mismatch: {source}/beta-2/SKILL.md (expected 7 bytes, found 8)"},
      {"a source file changed", [](Store& s) { write_text(s.source / "beta-2" / "SKILL.md", "# beta\n"); },
       "Update hash mismatch: {source}/beta-2/SKILL.md"},
      {"a source folder is a link",
       [](Store& s) {
         // The real folder is renamed and a link takes its name, so the files behind it are
         // unchanged and only the link is refused.
         fs::rename(s.source / "beta-2", s.source / "real");
         fs::create_directory_symlink(s.source / "real", s.source / "beta-2");
       },
       "Reparse update path: {source}/beta-2"},
  };
  for (const StoreCase& c : cases) {
    Store s;
    c.prepare(s);
    const std::string expected = expand(c.expected, s);
    EXPECT_EQ(error_text(install_skill_packages(s.data, s.catalog, "seed", &s.source)), expected) << c.name;
    if (!expected.empty()) {
      // alpha comes first in catalog order and stays installed; beta-2's
      // partly filled staging folder stays and blocks the slot.
      EXPECT_EQ(read_text(s.package("alpha") / "SKILL.md"), "# Alpha\n") << c.name;
      EXPECT_TRUE(present(s.store() / "staging" / "seed" / "beta-2")) << c.name;
      EXPECT_FALSE(present(s.package("beta-2"))) << c.name;
      EXPECT_FALSE(present(skill_set_file_path(s.data, s.id()))) << c.name;
      // Retrying in the same slot fails because the half-filled staging folder is still there.
      EXPECT_EQ(error_text(install_skill_packages(s.data, s.catalog, "seed", &s.source)), "Seed staging already exists")
          << c.name;
    }
  }
}

TEST(SkillStore, DamagedPackagesAreQuarantinedAndReplaced) {
  Store s;
  ASSERT_EQ(error_text(install_skill_packages(s.data, s.catalog, "seed", &s.source)), "");
  // One extra file makes alpha differ from its inventory; beta-2 stays intact and is expected not
  // to be quarantined.
  put(s.package("alpha") / "extra.txt", "left by someone");
  ASSERT_EQ(error_text(install_skill_packages(s.data, s.catalog, "repair", &s.source)), "");
  EXPECT_EQ(error_text(verify_skill_packages(s.data, s.catalog)), "");
  // The whole damaged folder is moved aside under the slot's name, extra file and original
  // SKILL.md together.
  const fs::path quarantine = skill_quarantine_path(s.data, "repair", "alpha");
  EXPECT_EQ(read_text(quarantine / "extra.txt"), "left by someone");
  EXPECT_EQ(read_text(quarantine / "SKILL.md"), "# Alpha\n");
  EXPECT_FALSE(present(skill_quarantine_path(s.data, "repair", "beta-2")));

  // A second damaged package of the same id in the same slot: the staged
  // copy is made and verified, then the move aside is refused and both the
  // damaged package and the staged copy stay where they are.
  write_text(s.package("alpha") / "SKILL.md", "# Alpha?");
  EXPECT_EQ(error_text(install_skill_packages(s.data, s.catalog, "repair", &s.source)), "Skill quarantine exists");
  EXPECT_EQ(read_text(s.package("alpha") / "SKILL.md"), "# Alpha?");
  EXPECT_EQ(read_text(s.store() / "staging/repair/alpha/SKILL.md"), "# Alpha\n");
  EXPECT_EQ(read_text(quarantine / "extra.txt"), "left by someone");
  // The refused attempt left `staging/repair/alpha` behind, so the slot is now blocked as in the
  // source-fault cases.
  EXPECT_EQ(error_text(install_skill_packages(s.data, s.catalog, "repair", &s.source)), "Seed staging already exists");
  // Another slot repairs it.
  EXPECT_EQ(error_text(install_skill_packages(s.data, s.catalog, "again", &s.source)), "");
  EXPECT_EQ(error_text(verify_skill_packages(s.data, s.catalog)), "");
  // The package damaged second is moved aside under the new slot's name, beside the first
  // quarantine.
  EXPECT_EQ(read_text(skill_quarantine_path(s.data, "again", "alpha") / "SKILL.md"), "# Alpha?");
}

TEST(SkillStore, AMissingPackageFolderWithDamageBesideIt) {
  // A package path holding a file instead of a folder is damaged too.
  Store s;
  // Writes a plain file where the package folder belongs.
  put(s.package("alpha"), "not a folder");
  ASSERT_EQ(error_text(install_skill_packages(s.data, s.catalog, "seed", &s.source)), "");
  EXPECT_EQ(read_text(skill_quarantine_path(s.data, "seed", "alpha")), "not a folder");
  EXPECT_EQ(error_text(verify_skill_packages(s.data, s.catalog)), "");
}

TEST(SkillStore, TheSetFileIsWrittenOnceAndChecked) {
  struct Case {
    const char* name;
    std::function<void(const Store&, const fs::path&)> prepare;
    const char* expected;
  };
  const Case cases[] = {
      {"absent: written", [](const Store&, const fs::path&) {}, ""},
      {"same set with other key order and spacing",
       [](const Store& s, const fs::path& path) {
         // The same parsed catalog with added whitespace around it is accepted, and the file is
         // kept byte for byte.
         std::string text = base::write_json(s.catalog);
         put(path, " " + text + "\n");
       },
       ""},
      {"other revisions",
       [](const Store& s, const fs::path& path) {
         // One of alpha's file hashes is changed and its revision recomputed from the altered
         // list, so the file holds a different set under the same set id.
         JsonValue other = s.catalog;
         auto& alpha = other.as_object().at("skills").as_list()[0].as_object();
         auto& file = alpha.at("files").as_list()[0].as_object();
         file["sha256"] = std::string(64, 'a');
         JsonValue files = alpha.at("files");
         alpha["revision"] = skill_revision(files.as_list());
         put(path, base::write_json(other));
       },
       "Corrupt immutable set"},
      {"not a catalog", [](const Store&, const fs::path& path) { put(path, R"({"schema":2})"); }, "Skill schema"},
      {"does not parse", [](const Store&, const fs::path& path) { put(path, "[1"); },
       "EOF while parsing a list at line 1 column 2"},
  };
  for (const Case& c : cases) {
    Store s;
    const fs::path set_file = skill_set_file_path(s.data, s.id());
    c.prepare(s, set_file);
    // Empty means the case left no set file, and the install is then expected to write the
    // catalog's compact form.
    const std::string before = present(set_file) ? read_text(set_file) : "";
    EXPECT_EQ(error_text(install_skill_packages(s.data, s.catalog, "seed", &s.source)), c.expected) << c.name;
    // Packages come first; the set file is never rewritten.
    EXPECT_EQ(read_text(s.package("beta-2") / "SKILL.md"), "# Beta\n") << c.name;
    if (!before.empty()) {
      EXPECT_EQ(read_text(set_file), before) << c.name;
    } else {
      EXPECT_EQ(read_text(set_file), base::write_json(s.catalog)) << c.name;
    }
  }
}

// Each row puts a folder link at one level of the store's paths, pointing at a folder outside the
// store.
TEST(SkillStore, LinksInTheStoreAreRefused) {
  struct Case {
    const char* name;
    const char* link;  // below skill-store; points at a folder outside
  };
  const Case cases[] = {
      {"staging", "staging"},
      {"the slot", "staging/seed"},
      {"packages", "packages"},
      {"a package id", "packages/alpha"},
  };
  for (const Case& c : cases) {
    Store s;
    const fs::path link = s.store() / c.link;
    // The link's parent must exist, for example `staging` for the link `staging/seed`.
    fs::create_directories(link.parent_path());
    fs::create_directories(s.dir / "elsewhere");
    fs::create_directory_symlink(s.dir / "elsewhere", link);
    EXPECT_EQ(error_text(install_skill_packages(s.data, s.catalog, "seed", &s.source)),
              "Reparse update path: " + link.string())
        << c.name;
    // Nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(s.dir / "elsewhere")) << c.name;
  }
}

// Every row installs intact packages first and then damages one thing, so each error text comes
// from that single fault.
TEST(SkillStore, VerifyPackagesReportsTheFirstFaultInCatalogOrder) {
  const StoreCase cases[] = {
      {"intact", [](Store&) {}, ""},
      {"a package missing", [](Store& s) { fs::remove_all(s.package("beta-2")); },
       "No such file or directory (os error 2)"},
      {"an extra file", [](Store& s) { put(s.package("beta-2") / "x", ""); }, "Unexpected update inventory entry"},
      {"an extra folder", [](Store& s) { fs::create_directory(s.package("alpha") / "x"); },
       "Unexpected update directory"},
      {"a file missing", [](Store& s) { fs::remove(s.package("beta-2") / "scripts/run.py"); },
       "Incomplete update inventory"},
      {"content changed", [](Store& s) { write_text(s.package("alpha") / "SKILL.md", "# alpha\n"); },
       "Update hash mismatch: {alpha}/SKILL.md"},
      {"catalog invalid", [](Store& s) { s.catalog.as_object()["schema"] = JsonValue(3); }, "Skill schema"},
  };
  for (const StoreCase& c : cases) {
    Store s;
    ASSERT_EQ(error_text(install_skill_packages(s.data, s.catalog, "seed", &s.source)), "");
    c.prepare(s);
    EXPECT_EQ(error_text(verify_skill_packages(s.data, s.catalog)), expand(c.expected, s)) << c.name;
  }
}

// Only an object receipt that carries `txId` gives a string; a null receipt, one without `txId`,
// or a list all give null.
TEST(SkillStore, ActiveSetCopiesTheReceiptTransactionId) {
  struct Case {
    const char* name;
    JsonValue receipt;
    const char* tx_id_text;  // as written
  };
  JsonObject update_receipt;
  update_receipt.emplace("txId", "0f8fad5b-d9cb-469f-a165-70867728950e");
  // Fields other than `txId` are not copied, as the expected text shows.
  update_receipt.emplace("installedAt", JsonValue(1700000000));
  JsonObject installer_receipt;
  installer_receipt.emplace("type", "installer");
  const Case cases[] = {
      {"null receipt", JsonValue(), "null"},
      {"update receipt", JsonValue(update_receipt), "\"0f8fad5b-d9cb-469f-a165-70867728950e\""},
      {"installer receipt", JsonValue(installer_receipt), "null"},
      {"receipt not an object", JsonValue(base::JsonList{JsonValue("txId")}), "null"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    update_state::Committed committed;
    committed.schema = 1;
    committed.appReleaseId = std::string(64, 'a');
    committed.skillSetId = std::string(64, 'b');
    committed.receipt = c.receipt;
    // The skill-store folder does not exist yet: it is created.
    ASSERT_EQ(error_text(write_active_skill_set(dir.path(), committed)), "") << c.name;
    // The expected text has its keys sorted and no spaces, so it is compared byte for byte.
    EXPECT_EQ(read_text(active_skill_set_path(dir.path())),
              "{\"appReleaseId\":\"" + std::string(64, 'a') + "\",\"schema\":1,\"skillSetId\":\"" +
                  std::string(64, 'b') + "\",\"txId\":" + c.tx_id_text + "}")
        << c.name;
  }
}

}  // namespace
}  // namespace velmora::update
