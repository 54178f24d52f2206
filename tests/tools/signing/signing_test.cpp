// The signing tool makes material the updater accepts, and its identities
// follow the documented hashing rules (checked against hand-built texts).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "base/json/reader.hpp"
#include "signing/key.hpp"
#include "signing/material.hpp"
#include "signing/release.hpp"
#include "update/catalog/signed_catalog.hpp"
#include "update_state/inventory/inventory.hpp"

namespace velmora::signing {
namespace {

using base::parse_json;
using base::sha256_hex;

// Key id and public key are read back from the text trust_text produces, while channel, platform,
// URL and the insecure flag come from spec, so verification uses the same record the tool writes.
update::Trust trust_of(const KeyPair& key, const TrustSpec& spec) {
  auto trust = parse_json(trust_text(key, spec));
  return update::Trust{trust->find("keyId")->as_string(),
                       trust->find("publicKey")->as_string(),
                       spec.channel,
                       spec.platform,
                       spec.base_url,
                       spec.allow_insecure};
}

// Each test gets its own folder named by the run's random seed and the test name. Anything left
// there by an earlier run is removed before use, and the destructor removes the folder again.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("signing-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// test-trust.json is exactly the record of the seed in test-key.seed.
TEST(SigningTool, TestTrustFileMatchesTheTestKey) {
  auto file = read_file(test_trust_path());
  ASSERT_TRUE(file.has_value()) << file.error();
  // Compared as parsed JSON, so the file's whitespace and key layout do not matter.
  EXPECT_EQ(*parse_json(*file), *parse_json(trust_text(test_key_pair(), test_trust_spec())));
  EXPECT_EQ(public_key_der(test_key_pair()).size(), 44u);
}

TEST(SigningTool, SkillIdentitiesFollowTheHashedTexts) {
  const std::string md = sha256_hex("hello"), py = sha256_hex("print");
  JsonList files = {file_entry("scripts/run.py", "print"), file_entry("SKILL.md", "hello")};
  // Entries ordered by path bytewise: upper case "SKILL.md" first.
  const std::string revision = sha256_hex(R"([["SKILL.md",5,")" + md + R"("],["scripts/run.py",5,")" + py + R"("]])");
  EXPECT_EQ(skill_revision(files), revision);
  // Passing the entries in reverse gives the same revision, so skill_revision sorts the entries
  // itself.
  EXPECT_EQ(skill_revision({files[1], files[0]}), revision);

  JsonValue beta = skill_entry("beta-2", {file_entry("SKILL.md", "b")});
  JsonValue alpha = skill_entry("alpha", files);
  const std::string beta_revision = beta.find("revision")->as_string();
  // The set id hashes [id, revision] pairs in id order: "alpha" before "beta-2", whatever order
  // the entries are given in.
  const std::string set_id = sha256_hex(R"([["alpha",")" + revision + R"("],["beta-2",")" + beta_revision + R"("]])");
  EXPECT_EQ(skill_set_id({beta, alpha}), set_id);
  EXPECT_EQ(skill_set_id({alpha, beta}), set_id);
}

void write(const fs::path& path, std::string_view bytes) { ASSERT_TRUE(write_file(path, bytes).has_value()); }

// Writes the files (path relative to `dir`, content) and gives the release
// spec of dir/resources and dir/skills.
ReleaseSpec release_in(const fs::path& dir,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> files) {
  // Only files under resources/ and skills/ reach the returned spec; other files, such as a seed
  // folder, are written but must be wired in by the caller.
  for (const auto& [path, content] : files) write(dir / path, content);
  ReleaseSpec spec;
  spec.resources = dir / "resources";
  spec.skills = dir / "skills";
  return spec;
}

TEST(SigningTool, ReleaseFromFoldersVerifiesAndPinsItsDocuments) {
  TempDir dir;
  ReleaseSpec spec = release_in(dir.path(), {{"resources/app/server.js", "console.log(1)\n"},
                                             {"resources/node/node", "binary"},
                                             {"skills/alpha/SKILL.md", "# alpha\n"},
                                             {"skills/alpha/run.py", "pass\n"},
                                             {"seed/alpha/SKILL.md", "# old alpha\n"}});
  // A seed folder whose content differs from skills makes the seed skill set distinct, so the
  // catalog must list two compatible sets and seed-skills.json must be staged.
  spec.seed_skills = dir.path() / "seed";
  spec.sequence = 42;
  auto release = make_release(spec, test_key_pair());
  ASSERT_TRUE(release.has_value()) << release.error();

  auto verified = update::verify_signed_catalog(release->envelope, trust_of(test_key_pair(), test_trust_spec()));
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->digest, release->digest);
  const JsonValue& catalog = verified->catalog;
  EXPECT_EQ(catalog.find("sequence")->as_u64(), 42u);
  EXPECT_EQ(*catalog.find("appRelease"), descriptor_value(describe(release->app)));
  EXPECT_EQ(*catalog.find("skillSet"), descriptor_value(describe(release->skills)));
  // The new skill set comes first and the seed set second, matching the order make_release builds.
  EXPECT_EQ(*catalog.find("compatibleSkillSets"),
            (JsonValue(JsonList{release->skill_set_id, release->seed_skill_set_id})));
  EXPECT_EQ(release->app_release_id, sha256_hex(release->app));

  auto app = parse_json(release->app);
  const JsonList& files = app->find("files")->as_list();
  ASSERT_EQ(files.size(), 2u);
  // The inventory is relative to the resources folder and sorted, so "app/server.js" precedes
  // "node/node".
  EXPECT_EQ(files[0], file_entry("app/server.js", "console.log(1)\n"));
  EXPECT_EQ(files[1], file_entry("node/node", "binary"));
  EXPECT_EQ(*app->find("seedSkillSet"), descriptor_value(describe(release->seed_skills)));
  auto distribution = base::decode_canonical_base64(app->find("distribution")->find("bytesBase64")->as_string());
  // The distribution text is built from the spec's default versions, both "0.5.5".
  EXPECT_EQ(*distribution, R"({"pellomarVersion":"0.5.5","version":"0.5.5"})");

  // The material goes where the installation expects it.
  const std::string tx = "0123abcd-0000-4000-8000-00000000beef";
  // All three writers are run before any file is checked, so a later writer overwriting an earlier
  // one's output would be caught.
  ASSERT_TRUE(write_next(dir.path() / "install", *release, tx, spec.resources).has_value());
  ASSERT_TRUE(write_update_seed(dir.path() / "install", *release, &spec.resources).has_value());
  ASSERT_TRUE(stage_skill_packages(dir.path() / "data", tx, spec.skills).has_value());
  const fs::path next = dir.path() / "install/.updates/next";
  EXPECT_EQ(*read_file((next / "plan.json").string()),
            R"({"digest":")" + release->digest + R"(","schema":1,"txId":")" + tx + R"("})");
  EXPECT_EQ(*read_file((next / "app.json").string()), release->app);
  // This file exists only because the seed catalog differs from skills.json.
  EXPECT_EQ(*read_file((next / "seed-skills.json").string()), release->seed_skills);
  EXPECT_EQ(*read_file((next / "resources/app/server.js").string()), "console.log(1)\n");
  EXPECT_EQ(*parse_json(*read_file((next / "envelope.json").string())), release->envelope);
  EXPECT_EQ(*read_file((dir.path() / "install/update-seed/skills.json").string()), release->skills);
  EXPECT_EQ(*read_file((dir.path() / "install/distribution.json").string()), *distribution);
  EXPECT_EQ(*read_file((dir.path() / "install/resources/node/node").string()), "binary");
  EXPECT_EQ(*read_file((dir.path() / "data/skill-store/staging" / tx / "alpha/run.py").string()), "pass\n");
}

// The inventories the tool computes are ones the updater accepts: the
// application's under its 20,000-entry bound, each skill's under 4,096.
TEST(SigningTool, ComputedInventoriesPassValidation) {
  TempDir dir;
  // The tree holds a hidden folder, a name with a space and a deep path, all of which must come
  // out as paths the updater validates.
  ReleaseSpec spec =
      release_in(dir.path(), {{"resources/app/server.js", "x"},
                              {"resources/app/.hidden/a b.txt", ""},
                              {"resources/python/Lib/site-packages/pellomar/skills/alpha/SKILL.md", "# a"},
                              {"skills/alpha/SKILL.md", "# a"},
                              {"skills/beta-2/SKILL.md", "# b"},
                              {"skills/beta-2/scripts/Run.py", "pass"}});
  auto release = make_release(spec, test_key_pair());
  ASSERT_TRUE(release.has_value()) << release.error();

  auto app = parse_json(release->app);
  auto files = update_state::validate_file_inventory(*app->find("files"), 20'000);
  ASSERT_TRUE(files.has_value()) << files.error();
  // Three resource files, the empty one included.
  EXPECT_EQ(files->size(), 3u);
  auto skills = parse_json(release->skills);
  for (const JsonValue& skill : skills->find("skills")->as_list()) {
    SCOPED_TRACE(skill.find("id")->as_string());
    auto checked = update_state::validate_file_inventory(*skill.find("files"), 4'096);
    EXPECT_TRUE(checked.has_value()) << checked.error();
  }
}

TEST(SigningTool, InventoryRefusesLinks) {
  TempDir dir;
  write(dir.path() / "tree/file", "x");
  // A relative link to a sibling file: the target is a regular file, yet the link itself must
  // still be refused.
  fs::create_symlink("file", dir.path() / "tree/link");
  auto inventory = inventory_of_folder(dir.path() / "tree");
  ASSERT_FALSE(inventory.has_value());
  // The message names the link's own path, not the file it points to.
  EXPECT_EQ(inventory.error(), "Not a regular file: " + (dir.path() / "tree/link").string());
}

// Runs a shell command and returns its standard output only when the command succeeds. Otherwise
// it returns "exit status" followed by the raw pclose status, so a tool ending with 1 shows up as
// "exit status 256". Standard error is not captured unless the command redirects it.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = pclose(pipe);
  return status == 0 ? out : "exit status " + std::to_string(status);
}

TEST(SigningTool, CommandLineWritesTheTestTrustAndEnvelopes) {
  const std::string tool = VELMORA_SIGN_TOOL;
  // The public-key command prints the base64 of the DER key followed by a newline.
  EXPECT_EQ(run(tool + " public-key"), base::encode_base64(public_key_der(test_key_pair())) + "\n");
  std::string trust = run(tool +
                          " trust --key-id velmora-test-1 --channel test"
                          " --base-url http://127.0.0.1:47113/updates/ --allow-insecure");
  EXPECT_EQ(*parse_json(trust), *parse_json(*read_file(test_trust_path())));

  TempDir dir;
  write(dir.path() / "payload.json", catalog_payload(CatalogSpec{}));
  std::string envelope = run(tool + " envelope --indented --payload " + (dir.path() / "payload.json").string());
  // With --indented, keyId must sit on its own line behind two spaces of indentation.
  EXPECT_NE(envelope.find("\n  \"keyId\": \"velmora-test-1\""), std::string::npos) << envelope;
  auto verified = update::verify_signed_catalog(*parse_json(envelope), trust_of(test_key_pair(), test_trust_spec()));
  EXPECT_TRUE(verified.has_value()) << verified.error();
  // An unknown --fault value must make the tool end with 1; its error text is discarded.
  EXPECT_EQ(run(tool + " envelope --fault nonsense --payload x 2>/dev/null"), "exit status 256");
}

// The command line refuses whatever the updater would refuse, says why on
// standard error and ends with 1, before anything is written.
TEST(SigningTool, CommandLineRefusesMaterialTheUpdaterWouldRefuse) {
  TempDir dir;
  const fs::path root = dir.path();
  write(root / "resources/app/server.js", "server\n");
  write(root / "skills/alpha/SKILL.md", "# Alpha\n");
  fs::create_directories(root / "no-skills");
  write(root / "odd-skills/alpha/SKILL.md", "# Alpha\n");
  // File names whose bytes are not UTF-8, one among the skills and one among the resources.
  write(root / "odd-skills/alpha" / std::string("\xFF.md"), "not UTF-8\n");
  write(root / "odd-resources/app" / std::string("\xC3\x28.js"), "not UTF-8\n");
  const std::string tx = "123e4567-e89b-12d3-a456-426614174000";

  struct Case {
    const char* what;
    std::string resources;
    std::string skills;
    std::string extra;
    std::string error;  // empty: accepted
  };
  const std::string sequence_error = "Invalid --sequence";
  // Each case runs the next command against a fresh install and data folder, and a refused case
  // must name its refusal and leave both folders absent.
  const Case cases[] = {
      {"the largest sequence", "resources", "skills", "--tx-id " + tx + " --sequence 9007199254740991", ""},
      {"a sequence that is no number", "resources", "skills", "--tx-id " + tx + " --sequence abc", sequence_error},
      {"a sequence past 2^64", "resources", "skills", "--tx-id " + tx + " --sequence 99999999999999999999",
       sequence_error},
      {"a sequence past 2^53 - 1", "resources", "skills", "--tx-id " + tx + " --sequence 9007199254740992",
       sequence_error},
      {"a negative sequence", "resources", "skills", "--tx-id " + tx + " --sequence -1", sequence_error},
      {"sequence zero", "resources", "skills", "--tx-id " + tx + " --sequence 0", sequence_error},
      {"a sequence with a sign", "resources", "skills", "--tx-id " + tx + " --sequence +5", sequence_error},
      {"a transaction id that climbs out", "resources", "skills", "--tx-id ../x", "Invalid --tx-id"},
      {"a transaction id in capitals", "resources", "skills", "--tx-id 123E4567-E89B-12D3-A456-426614174000",
       "Invalid --tx-id"},
      {"no skill at all", "resources", "no-skills", "--tx-id " + tx, "(Skill count)"},
      {"a skill file name that is not UTF-8", "resources", "odd-skills", "--tx-id " + tx, "Unsafe update path"},
      {"a resource name that is not UTF-8", "odd-resources", "skills", "--tx-id " + tx, "Unsafe update path"},
  };
  for (const Case& c : cases) {
    const fs::path install = root / "install";
    const fs::path data = root / "data";
    // Paths are wrapped in single quotes for the shell, and 2>&1 merges standard error into the
    // captured output.
    const std::string command = std::string(VELMORA_SIGN_TOOL) + " next --install '" + install.string() + "' --data '" +
                                data.string() + "' --resources '" + (root / c.resources).string() + "' --skills '" +
                                (root / c.skills).string() + "' " + c.extra + " 2>&1";
    const std::string out = run(command);
    // An accepted run prints the payload digest, 64 hex characters, and leaves plan.json in place.
    if (c.error.empty()) {
      EXPECT_EQ(out.size(), 65u) << c.what << ": " << out;  // the digest and a newline
      EXPECT_TRUE(fs::exists(install / ".updates/next/plan.json")) << c.what;
    } else {
      // run() gives only the exit status of a failed command; run it again
      // for the text, which must name the refusal.
      EXPECT_EQ(out, "exit status 256") << c.what;
      std::string text;
      // Appending "; true" makes the shell end with 0, and the text is read directly from the
      // pipe, unaffected by the tool's failure.
      if (FILE* pipe = popen((command + "; true").c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        (void)pclose(pipe);
      }
      EXPECT_NE(text.find(c.error), std::string::npos) << c.what << ": " << text;
      EXPECT_TRUE(text.starts_with("velmora-sign: ")) << c.what << ": " << text;
      // Neither folder may exist, so the tool must refuse before it writes anything.
      EXPECT_FALSE(fs::exists(install)) << c.what;
      EXPECT_FALSE(fs::exists(data)) << c.what;
    }
    // Both folders are cleared after every case, so an accepted case's output cannot hide a later
    // case that wrongly wrote nothing.
    fs::remove_all(install);
    fs::remove_all(data);
  }
}

}  // namespace
}  // namespace velmora::signing
