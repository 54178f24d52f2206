// The first start's update-seed and the installer's seed folders are read by
// one reader: the same damaged seed gives both callers the same text, except
// where their order of checks differs on purpose (the first start parses
// skills.json before it checks the data root, the installer checks the data
// root first). Each row breaks one seed and runs it through both callers.

#include <gtest/gtest.h>

#include <string>

#include "fixtures/temp_dir.hpp"
#include "update/reconcile/first_run_seed.hpp"
#include "update_recovery/model/installer_seed.hpp"
#include "update_recovery/seed_fixtures.hpp"

namespace velmora::update_recovery {
namespace {

using namespace testing;
using velmora::testing::TempDir;
using velmora::testing::write_text;

constexpr const char* kNoFile = "No such file or directory (os error 2)";
constexpr const char* kNotJson = "EOF while parsing an object at line 1 column 1";
constexpr const char* kNonUnicode = "Non-Unicode data root";

struct DamagedSeed {
  const char* name;
  void (*breaks)(const fs::path& seed);
  bool unicode_root;
  std::string first_run;  // the first start's text, "" when the record is read
  std::string installer;  // the installer's text, "" when the record is read
};

TEST(SeedReaders, DamagedSeedThroughBothCallers) {
  const std::vector<DamagedSeed> rows = {
      {"intact seed", [](const fs::path&) {}, true, "", ""},
      {"intact seed, non-Unicode data root", [](const fs::path&) {}, false, kNonUnicode, kNonUnicode},
      {"no envelope, non-Unicode data root", [](const fs::path& s) { fs::remove(s / "envelope.json"); }, false, kNoFile,
       kNoFile},
      {"no skills.json, non-Unicode data root", [](const fs::path& s) { fs::remove(s / "skills.json"); }, false,
       kNoFile, kNoFile},
      {"skills.json not JSON", [](const fs::path& s) { write_text(s / "skills.json", "{"); }, true, kNotJson, kNotJson},
      // The one case where the callers' order shows.
      {"skills.json not JSON, non-Unicode data root", [](const fs::path& s) { write_text(s / "skills.json", "{"); },
       false, kNotJson, kNonUnicode},
      {"skills.json no catalog, non-Unicode data root", [](const fs::path& s) { write_text(s / "skills.json", "{}"); },
       false, kNonUnicode, kNonUnicode},
      {"skills.json no catalog", [](const fs::path& s) { write_text(s / "skills.json", "{}"); }, true, "Skill schema",
       "Skill schema"},
  };
  TempDir dir;
  const SeedMaterial material = make_seed(dir / "work");
  for (const DamagedSeed& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path install = dir / row.name / "install";
    const fs::path seed = install / "update-seed";
    write_seed(seed, material);
    row.breaks(seed);
    update::UpdaterContext context;
    context.installRoot = install;
    context.dataRoot = dir / row.name / (row.unicode_root ? "data" : "data\xff");

    const auto first_run = update::read_first_run_seed(context);
    const auto installer = read_seed_manifests(seed, context.dataRoot);
    EXPECT_EQ(first_run ? "" : first_run.error(), row.first_run);
    EXPECT_EQ(installer ? "" : installer.error(), row.installer);
    if (first_run && installer) {
      // Read alike but for the receipt each caller gives the record.
      EXPECT_EQ(first_run->receipt, JsonValue());
      EXPECT_EQ(installer->receipt, JsonValue(JsonObject{{"type", JsonValue("installer")}}));
      update_state::Committed same = *installer;
      same.receipt = JsonValue();
      EXPECT_TRUE(update_state::committed_json_equal(*first_run, same));
    }
  }
}

}  // namespace
}  // namespace velmora::update_recovery
