// The recovery record on disk: round trips, the schema test, the path
// builders, and one row per refusal of read_recovery_intent in check order,
// each on a transaction built from real signed material with one thing
// broken.

#include "update_recovery/model/recovery_intent.hpp"

#include <gtest/gtest.h>

#include "base/encoding/base64.hpp"
#include "base/json/writer.hpp"
#include "fixtures/error_text.hpp"
#include "update_recovery/committed_fixtures.hpp"
#include "update_recovery/copy/skill_store_staging.hpp"
#include "update_recovery/files/identity.hpp"
#include "update_recovery/intent_fixtures.hpp"
#include "update_state/records/committed.hpp"

namespace velmora::update_recovery {
namespace {

using namespace testing;
using update_state::Committed;
using update_state::Publication;
using velmora::testing::error_text;
using velmora::testing::write_text;

// A previous installation's committed state: a release of its own, loaded
// from a seed for the same data root (with its proofs).
Committed old_committed(RecoveryFixture& f, SeedSpec spec = {}) {
  // A server file unlike the target's makes this seed a separate release, even when the caller's
  // spec otherwise matches the fixture's target spec.
  spec.server = "old server\n";
  // The old seed is built in its own work folder and written to "old-seed", so it never touches
  // the fixture's target seed or workspace.
  const SeedMaterial old = make_seed(f.dir / "old-work", spec);
  write_seed(f.dir / "old-seed", old);
  // Loading against the fixture's data root and trust gives a committed state with the same data
  // root. The dereference presumes loading succeeds.
  return load_installer_seed(f.dir / "old-seed", f.data, f.context.trust)->target;
}

// Keeps two fields in step. The intent's previous state and metadata slot 0 must carry the same
// committed record, as base64 of its encoding. The "Old committed snapshot mismatch" rows break
// exactly this pairing.
void set_previous_committed(RecoveryFixture& f, const Committed& old) {
  f.intent.previous.state = old;
  f.intent.metadata[0].bytes = base::encode_base64(*update_state::encode_committed(old));
}

// The target skill set published whole as "skill-store".
Publication whole_store(const RecoveryFixture& f) {
  // The identity strings are plain test values. ListHelpers expects "1:2" back from
  // skill_store_publication_identity whenever this whole-store publication is in the list.
  return Publication{"skill-store", "1:2", "1:3", store_publication_files(f), true};
}

// The target's set file published on its own.
Publication set_file(const RecoveryFixture& f) {
  // The signed skills catalog is parsed strictly with a 1 << 20 (1048576) byte limit.
  const JsonValue catalog = *base::parse_strict_json(f.seed.release.skills, 1 << 20);
  // Uses the last data file that skill_set_data_files lists for the catalog.
  const JsonValue entry = skill_set_data_files(catalog)->back();
  const std::string path = entry.find("path")->as_string();
  JsonValue named = entry;
  // The file entry keeps only the final path component, so "a/b/c.json" becomes "c.json". With no
  // slash, rfind gives npos, npos + 1 wraps to 0, and the whole name is kept.
  named.as_object()["path"] = path.substr(path.rfind('/') + 1);
  // The publication's own path stays the full catalog path while its single file entry holds the
  // bare name. The false flag marks it as not a whole-store publication.
  return Publication{path, "1:4", "1:5", JsonValue(JsonList{named}), false};
}

// Sets every optional part (a publication, a required set and a receipt identity) so that the
// equality check covers them after a write and a read.
TEST(RecoveryIntent, RoundTripThroughTheFile) {
  RecoveryFixture f;
  f.intent.publications = {whole_store(f)};
  f.intent.profile.requiredSets = {std::string(64, 'e')};
  f.intent.receiptIdentity = "7:8";
  // The fixture's write reports success as an empty string.
  ASSERT_EQ(f.write(), "");
  auto read = read_recovery_intent(f.context);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, f.intent);

  // Every phase listed in kRecoveryPhases must be written and read back without an error, not just
  // the default one.
  for (std::string_view phase : kRecoveryPhases) {
    f.intent.phase = std::string(phase);
    ASSERT_EQ(f.write(), "");
    EXPECT_EQ(error_text(read_recovery_intent(f.context)), "") << phase;
  }
}

// installer_intent_is_recovery yields false for no file or schema 1, and true only for the integer
// 2. Any other schema is an error, and so is input that is not an object. Parse errors pass
// through with the parser's own text.
TEST(RecoveryIntent, SchemaTellsRecoveryFromInstallerIntent) {
  struct Row {
    const char* name;
    std::optional<std::string> document;  // none: no installer.json
    std::string expected;                 // "true", "false" or the error
  };
  const std::vector<Row> rows = {
      {"absent", std::nullopt, "false"},
      {"schema 1", R"({"schema":1,"phase":"prepared"})", "false"},
      {"schema 2", R"({"schema":2})", "true"},
      {"schema 2.0", R"({"schema":2.0})", "Unknown installer intent; repair required"},
      {"schema text", R"({"schema":"2"})", "Unknown installer intent; repair required"},
      {"schema missing", R"({"phase":"prepared"})", "Unknown installer intent; repair required"},
      {"schema -1", R"({"schema":-1})", "Unknown installer intent; repair required"},
      {"schema 3", R"({"schema":3})", "Unknown installer intent; repair required"},
      {"an array", "[1]", "Unknown installer intent; repair required"},
      {"not JSON", "{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const Row& row : rows) {
    RecoveryFixture f;
    // Rows without a document leave installer.json absent.
    if (row.document) write_text(recovery_intent_path(f.install), *row.document);
    auto answer = installer_intent_is_recovery(f.context);
    // Folds the boolean result and the error into one string, so a single expected column can
    // cover both.
    EXPECT_EQ(answer ? std::string(*answer ? "true" : "false") : answer.error(), row.expected) << row.name;
  }
}

TEST(RecoveryIntent, PathBuilders) {
  // The workspace is installRoot/.updates/installer-recovery/<workId>.
  EXPECT_EQ(*recovery_workspace_path("/i", kWorkId), fs::path("/i/.updates/installer-recovery/" + kWorkId));
  // The stage is a hidden sibling of the data directory, named "." + its name + ".installer-" +
  // workId.
  EXPECT_EQ(*recovery_data_stage_path("/profiles/data", kWorkId), fs::path("/profiles/.data.installer-" + kWorkId));
  std::string upper = kWorkId;
  // An uppercase letter inside an otherwise valid id is refused, so only lowercase hex passes.
  upper[10] = 'A';
  EXPECT_EQ(error_text(recovery_workspace_path("/i", upper)), "Invalid SHA256");
  // One extra character fails too, so the length is checked as well as the letters.
  EXPECT_EQ(error_text(recovery_workspace_path("/i", kWorkId + "0")), "Invalid SHA256");
  EXPECT_EQ(error_text(recovery_data_stage_path("/profiles/data", upper)), "Invalid SHA256");
  // "/" has no parent to put a stage beside.
  EXPECT_EQ(error_text(recovery_data_stage_path("/", kWorkId)), "No recovery data parent");
  // A byte 0xff is not valid UTF-8, so the profile name is refused before any path is built.
  EXPECT_EQ(error_text(recovery_data_stage_path("/profiles/d\xff", kWorkId)), "Non-Unicode profile name");
}

TEST(RecoveryIntent, ListHelpers) {
  RecoveryFixture f;
  // The root is found by exact, case-sensitive name; in the fixture "update-seed" is the fourth
  // root.
  EXPECT_EQ(find_recovery_root(f.intent.roots, "update-seed"), &f.intent.roots[3]);
  EXPECT_EQ(find_recovery_root(f.intent.roots, "Update-seed"), nullptr);
  // The fixture's roots and metadata are in the expected order, so neither list reports a
  // mismatch.
  EXPECT_FALSE(recovery_roots_mismatch(f.intent.roots));
  EXPECT_FALSE(metadata_write_set_mismatch(f.intent.metadata));
  // Compared only up to the shorter list.
  EXPECT_FALSE(recovery_roots_mismatch(std::span(f.intent.roots).first(2)));
  std::swap(f.intent.roots[0], f.intent.roots[1]);
  // Swapping the first two roots breaks the order check.
  EXPECT_TRUE(recovery_roots_mismatch(f.intent.roots));
  // Changing only a snapshot's scope is enough to report a mismatch, so scope is among the
  // compared fields.
  f.intent.metadata[3].scope = "install";
  EXPECT_TRUE(metadata_write_set_mismatch(f.intent.metadata));

  const Publication store = whole_store(f);
  const std::vector<Publication> both = {set_file(f), store};
  // An explicit identity is returned unchanged, whatever the publications hold.
  EXPECT_EQ(skill_store_publication_identity(std::string("9:9"), both), std::optional<std::string>("9:9"));
  // Without one, the identity comes from the whole-store publication, even though it is second in
  // the list.
  EXPECT_EQ(skill_store_publication_identity(std::nullopt, both), std::optional<std::string>("1:2"));
  // A list with only the set file has no whole-store publication, so there is no identity.
  EXPECT_EQ(skill_store_publication_identity(std::nullopt, std::span(both).first(1)), std::nullopt);
}

// One refusal case: a name for messages, a change applied to a fresh fixture, the exact error text
// expected, and the seed spec the fixture is built from.
struct Refusal {
  const char* name;
  std::function<void(RecoveryFixture&)> change;
  std::string expected;
  SeedSpec spec = {};
};

// Each row breaks one thing in an otherwise readable transaction. The expected text shows which
// check read_recovery_intent reaches first.
TEST(RecoveryIntent, RefusalsInCheckOrder) {
  const auto intent_file = [](RecoveryFixture& f) { return recovery_intent_path(f.install); };
  std::vector<Refusal> rows = {
      {"schema-1 intent in the file",
       [&](RecoveryFixture& f) {
         // This row writes the file itself, with a schema-1 record. Decoding stops at the first
         // absent required field, workId, before any schema or phase check.
         write_text(intent_file(f), R"({"schema":1,"phase":"prepared","installIdentity":"1:1","dataIdentity":"1:1"})");
       },
       "missing field `workId`"},
      {"phase in other letter case", [](RecoveryFixture& f) { f.intent.phase = "Prepared"; },
       "Unknown recovery intent"},
      {"seventh phase", [](RecoveryFixture& f) { f.intent.phase = "aborted"; }, "Unknown recovery intent"},
      {"schema 3", [](RecoveryFixture& f) { f.intent.schema = 3; }, "Unknown recovery intent"},
      {"receipt with an extra member", [](RecoveryFixture& f) { f.intent.target.receipt.as_object()["note"] = "x"; },
       "Recovery transaction identity mismatch"},
      {"installedAt one second off", [](RecoveryFixture& f) { f.intent.at += 1; },
       "Recovery transaction identity mismatch"},
      {"pending journal", [](RecoveryFixture& f) { write_text(f.install / ".updates" / "journal.json", "{}"); },
       "Two pending transactions require repair"},
      {"target for another data root",
       [](RecoveryFixture& f) { f.intent.target.dataRoot = (f.dir / "elsewhere").string(); },
       "Update belongs to another data root"},
      {"another running executable", [](RecoveryFixture& f) { f.context.bootstrapHash = std::string(64, 'f'); },
       "A signed installer with a new bootstrap is required"},
      {"previous committed for another data root",
       [](RecoveryFixture& f) {
         Committed old = old_committed(f);
         old.dataRoot = (f.dir / "elsewhere").string();
         // Only the data root changes, so the earlier checks still pass and the old committed data
         // root check is reached.
         set_previous_committed(f, old);
       },
       "Old committed belongs to another data root"},
      {"install root identity", [](RecoveryFixture& f) { f.intent.installIdentity = "1:1"; },
       "Recovery root identity changed"},
      {"workspace recreated",
       [](RecoveryFixture& f) {
         // Moves the whole workspace away and recreates an empty folder at the same path.
         fs::rename(f.workspace, f.dir / "moved");
         fs::create_directories(f.workspace);
         // The target seed is moved back, so the contents match but the workspace folder's
         // identity differs from the one recorded.
         fs::rename(f.dir / "moved" / "target-seed", f.workspace / "target-seed");
       },
       "Recovery root identity changed"},
      {"data stage identity", [](RecoveryFixture& f) { f.intent.dataStageIdentity = "1:1"; },
       "Recovery root identity changed"},
      {"data stage missing", [](RecoveryFixture& f) { fs::remove_all(f.stage); },
       "No such file or directory (os error 2)"},
      {"extra file in the target seed",
       [](RecoveryFixture& f) { write_text(f.workspace / "target-seed" / "extra", ""); },
       "Unexpected update inventory entry"},
      {"target seed of another release",
       [](RecoveryFixture& f) {
         SeedSpec other;
         // Keeping the running bootstrap hash gets past the bootstrap check, so the seed/target
         // comparison is what refuses.
         other.bootstrap_hash = f.context.bootstrapHash;
         other.server = "other server\n";
         fs::remove_all(f.workspace / "target-seed");
         write_seed(f.workspace / "target-seed", make_seed(f.dir / "other-work", other));
       },
       "Recovery seed/target mismatch"},
      {"watermark missing", [](RecoveryFixture& f) { fs::remove(f.install / ".updates" / "highest.json"); },
       "No such file or directory (os error 2)"},
      {"watermark sequence zero", [](RecoveryFixture& f) { f.write_watermark(0, f.seed.release.digest); },
       "Invalid number: sequence"},
      {"watermark of the same sequence, other digest",
       [](RecoveryFixture& f) { f.write_watermark(1, std::string(64, 'd')); }, "Recovery accepted watermark mismatch"},
      {"watermark below the catalog", [](RecoveryFixture& f) { f.write_watermark(1, f.seed.release.digest); },
       "Recovery accepted watermark mismatch", SeedSpec{.sequence = 2}},
      {"writer pid zero", [](RecoveryFixture& f) { f.intent.writer.pid = 0; }, "Invalid recovery writer"},
      {"writer creation time zero", [](RecoveryFixture& f) { f.intent.writer.created = 0; }, "Invalid recovery writer"},
      {"roots out of order", [](RecoveryFixture& f) { std::swap(f.intent.roots[0], f.intent.roots[1]); },
       "Invalid recovery write set"},
      {"three roots", [](RecoveryFixture& f) { f.intent.roots.pop_back(); }, "Invalid recovery write set"},
      {"old seed without backup identity", [](RecoveryFixture& f) { f.intent.oldSeed = true; },
       "Missing old seed identity"},
      {"old seed backup found nowhere",
       [](RecoveryFixture& f) {
         f.intent.oldSeed = true;
         // A recorded backup identity that matches neither the workspace copy written next nor any
         // live seed folder.
         f.intent.roots[3].backup = "1:1";
         write_seed(f.workspace / "old" / "update-seed", f.seed);
       },
       "Historical seed identity changed"},
      {"previous state's proof not carried by the target",
       [](RecoveryFixture& f) { set_previous_committed(f, old_committed(f, {.first_baseline = true})); },
       "Recovery target lost authenticated historical baseline provenance"},
      {"metadata out of order", [](RecoveryFixture& f) { std::swap(f.intent.metadata[2], f.intent.metadata[3]); },
       "Invalid metadata write set"},
      {"three snapshots", [](RecoveryFixture& f) { f.intent.metadata.pop_back(); }, "Invalid metadata write set"},
      {"snapshot bytes noncanonical",
       [](RecoveryFixture& f) { f.intent.metadata[3].bytes = signing::noncanonical_base64("{}"); },
       base::decode_canonical_base64(signing::noncanonical_base64("{}")).error()},
      {"snapshot bytes not JSON", [](RecoveryFixture& f) { f.intent.metadata[1].bytes = base::encode_base64("[1,"); },
       "EOF while parsing a value at line 1 column 3"},
      {"committed snapshot while nothing was installed",
       [](RecoveryFixture& f) {
         // A committed snapshot is present although the intent's previous state is empty.
         f.intent.metadata[0].bytes = base::encode_base64(*update_state::encode_committed(f.intent.target));
       },
       "Old committed snapshot mismatch"},
      {"previous committed without its snapshot",
       [](RecoveryFixture& f) {
         set_previous_committed(f, old_committed(f));
         // The previous state is set but slot 0 holds no bytes.
         f.intent.metadata[0].bytes.reset();
       },
       "Old committed snapshot mismatch"},
      {"previous committed with another snapshot",
       [](RecoveryFixture& f) {
         set_previous_committed(f, old_committed(f));
         // The snapshot is the target's committed record, not the previous one that the intent
         // names.
         f.intent.metadata[0].bytes = base::encode_base64(*update_state::encode_committed(f.intent.target));
       },
       "Old committed snapshot mismatch"},
      {"publication of a sibling folder",
       [](RecoveryFixture& f) {
         Publication p = whole_store(f);
         // A sibling name that only shares the "skill-store" prefix must still be refused, so the
         // frontier is matched by whole path, not by prefix.
         p.path = "skill-stores";
         f.intent.publications = {p};
       },
       "Invalid publication frontier"},
      {"publication of active.json",
       [](RecoveryFixture& f) {
         Publication p = set_file(f);
         // active.json inside the store is not a publishable path.
         p.path = "skill-store/active.json";
         f.intent.publications = {p};
       },
       "Invalid publication frontier"},
      {"same publication twice",
       [](RecoveryFixture& f) {
         // An identical publication listed twice is refused even though each copy is valid on its
         // own.
         f.intent.publications = {set_file(f), set_file(f)};
       },
       "Invalid publication frontier"},
      {"folder missing one signed file",
       [](RecoveryFixture& f) {
         Publication p = whole_store(f);
         // Dropping one signed file leaves the whole-store publication incomplete.
         p.files.as_list().erase(p.files.as_list().begin());
         f.intent.publications = {p};
       },
       "Publication frontier is not a complete signed subset"},
      {"set file under another name",
       [](RecoveryFixture& f) {
         Publication p = set_file(f);
         // The file entry's name must be the final component of the publication path.
         p.files.as_list()[0].as_object()["path"] = "other.json";
         f.intent.publications = {p};
       },
       "Invalid publication file path"},
      {"folder entry the signed sets do not hold",
       [](RecoveryFixture& f) {
         Publication p = whole_store(f);
         // A path under the store that no signed set lists.
         p.files.as_list()[0].as_object()["path"] = "packages/unknown.md";
         f.intent.publications = {p};
       },
       "Publication is outside signed skill sets"},
      {"entry with other bytes",
       [](RecoveryFixture& f) {
         Publication p = set_file(f);
         // The path is right but the hash differs from the signed one.
         p.files.as_list()[0].as_object()["sha256"] = std::string(64, '9');
         f.intent.publications = {p};
       },
       "Publication content is not signed"},
      {"store and a set file inside it",
       [](RecoveryFixture& f) {
         // A set file together with the store that contains it overlaps, whatever their order in
         // the list.
         f.intent.publications = {set_file(f), whole_store(f)};
       },
       "Overlapping publication frontier"},
  };
  for (Refusal& row : rows) {
    // A fresh fixture for each row, so one row's change cannot leak into the next.
    RecoveryFixture f(row.spec);
    // The untouched transaction reads (a row's spec may already differ).
    if (row.spec.sequence == 1) {
      // Proving that the untouched record reads first means the later refusal comes from the row's
      // change alone.
      ASSERT_EQ(f.write(), "") << row.name;
      ASSERT_EQ(error_text(read_recovery_intent(f.context)), "") << row.name;
    }
    // After the schema-1 row, f.write would overwrite the hand-written file with the fixture's
    // record. That row therefore only applies its change.
    const bool writes_file = std::string(row.name) == "schema-1 intent in the file";
    if (!writes_file) {
      row.change(f);
      ASSERT_EQ(f.write(), "") << row.name;
    } else {
      row.change(f);
    }
    // error_text gives "" on success, so a record that is wrongly accepted shows up as a mismatch
    // against the expected refusal.
    EXPECT_EQ(error_text(read_recovery_intent(f.context)), row.expected) << row.name;
  }
}

TEST(RecoveryIntent, AcceptedVariants) {
  struct Row {
    const char* name;
    std::function<void(RecoveryFixture&)> change;
    SeedSpec spec = {};
  };
  const std::vector<Row> rows = {
      {"higher watermark", [](RecoveryFixture& f) { f.write_watermark(9, std::string(64, 'd')); }},
      {"fresh profile", [](RecoveryFixture& f) { f.intent.dataBefore.reset(); }},
      {"previous committed with its snapshot", [](RecoveryFixture& f) { set_previous_committed(f, old_committed(f)); }},
      {"previous proof carried by the target",
       [](RecoveryFixture& f) { set_previous_committed(f, old_committed(f, {.first_baseline = true})); },
       SeedSpec{.first_baseline = true}},
      {"old seed backup in the workspace",
       [](RecoveryFixture& f) {
         // A real old seed is written into the workspace and its identity is recorded as the
         // update-seed backup.
         write_seed(f.workspace / "old" / "update-seed", f.seed);
         f.intent.oldSeed = true;
         f.intent.roots[3].backup = *recovery_identity(f.workspace / "old" / "update-seed");
       }},
      {"old seed backup moved back by a restore",
       [](RecoveryFixture& f) {
         write_seed(f.workspace / "old" / "update-seed", f.seed);
         f.intent.oldSeed = true;
         f.intent.roots[3].backup = *recovery_identity(f.workspace / "old" / "update-seed");
         // After the backup moves back into the installation, the recorded identity is found there
         // instead, and the read still accepts it.
         fs::rename(f.workspace / "old" / "update-seed", f.install / "update-seed");
       }},
      {"set file publication alone", [](RecoveryFixture& f) { f.intent.publications = {set_file(f)}; }},
      {"legacy baselines' sets published whole",
       [](RecoveryFixture& f) {
         // The store of the target and both legacy sets: the legacy skill's
         // package and set file are signed through the seed's baselines.
         const JsonValue legacy = signing::default_baseline_skills();
         // Starts from the target's whole-store publication and appends the legacy baselines'
         // files to it.
         Publication p = whole_store(f);
         const JsonList legacy_files = *skill_set_data_files(legacy);
         for (JsonValue entry : legacy_files) {
           // Catalog paths begin with "skill-store/". Publication file paths are relative to the
           // published folder, so that prefix is cut off.
           entry.as_object()["path"] = entry.find("path")->as_string().substr(std::string("skill-store/").size());
           p.files.as_list().push_back(std::move(entry));
         }
         // Replaces any publications with this single enlarged one.
         f.intent.publications = {p};
       },
       SeedSpec{.first_baseline = true, .second_baseline = true}},
  };
  for (const Row& row : rows) {
    RecoveryFixture f(row.spec);
    row.change(f);
    // Each variant is written after its change and must read back with no error.
    ASSERT_EQ(f.write(), "") << row.name;
    EXPECT_EQ(error_text(read_recovery_intent(f.context)), "") << row.name;
  }
}

}  // namespace
}  // namespace velmora::update_recovery
