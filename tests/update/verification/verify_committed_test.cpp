// verify_committed and authorize_target on real signed releases made by the
// signing tool: one thing broken per row, refused with its exact text and
// in check order; read_committed_state through a real committed.json.

#include "update/verification/verified_target.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "signing/key.hpp"
#include "signing/legacy.hpp"
#include "signing/material.hpp"
#include "signing/release.hpp"
#include "update/catalog/descriptor.hpp"
#include "update/verification/version_text.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using base::decode_canonical_base64;
using base::encode_base64;
using base::JsonList;
using base::JsonObject;
using base::JsonValue;
using signing::Release;
using signing::ReleaseSpec;
using testing::error_text;
using testing::TempDir;
using testing::write_text;
using update_state::Committed;

// Signs real releases from small temporary folder trees with the signing helpers, turns each into
// a Committed record, and breaks one thing per case so that verify_committed, authorize_target and
// read_committed_state must refuse it with an exact text. Most tables go through run_rows, which
// applies an optional change to the ReleaseSpec before signing and to the record after, then
// verifies against test_trust(). Because only one thing is broken per row, the expected text also
// shows which check runs first. test_trust is built from the signing tool's own test spec and key
// pair, so its releases verify. verify_descriptor and the version-text helpers are tested
// directly.
Trust test_trust() {
  const signing::TrustSpec spec = signing::test_trust_spec();
  return Trust{spec.key_id,   encode_base64(signing::public_key_der(signing::test_key_pair())),
               spec.channel,  spec.platform,
               spec.base_url, spec.allow_insecure};
}

// The same digest is used as the release's bootstrap_hash and the context's bootstrapHash, so
// authorization matches unless a case changes one side.
const std::string kBootstrap = base::sha256_hex("the running executable");

using velmora::testing::put;

// A release tree, its active skills and a different seed skill set.
struct Folders {
  TempDir dir;
  // Must stay declared after dir, because members are initialized in declaration order and this
  // one reads dir.
  fs::path data = dir / "data";
  Folders() {
    put(dir / "resources/app/server.js", "server\n");
    put(dir / "resources/node/node", "node\n");
    put(dir / "skills/alpha/SKILL.md", "# Alpha\n");
    // The seed skill's text differs from the active one, so the seed and active catalogs differ
    // and can be told apart.
    put(dir / "seed/alpha/SKILL.md", "# Alpha, as first shipped\n");
  }
  // With separate_seed false, seed_skills stays unset; the origin cases call this one shared
  // catalog.
  ReleaseSpec spec(bool separate_seed = true) const {
    ReleaseSpec spec;
    spec.resources = dir / "resources";
    spec.skills = dir / "skills";
    if (separate_seed) spec.seed_skills = dir / "seed";
    spec.bootstrap_hash = kBootstrap;
    return spec;
  }
};

// A signing failure is recorded as a test failure carrying the tool's text.
Release make(const ReleaseSpec& spec) {
  auto release = signing::make_release(spec, signing::test_key_pair());
  if (!release) ADD_FAILURE() << release.error();
  return *release;
}

// The distribution member of app.json for `bytes`, with size and digest of its own.
JsonValue distribution_of(const std::string& bytes) {
  // Size and digest are computed from the same bytes, so the distribution rows can alter one
  // member at a time.
  JsonObject object;
  object.emplace("bytesBase64", encode_base64(bytes));
  object.emplace("size", JsonValue(static_cast<std::uint64_t>(bytes.size())));
  object.emplace("sha256", base::sha256_hex(bytes));
  return JsonValue(std::move(object));
}

// app.json's bytes in the record, changed by `change`.
std::function<void(Committed&, const Release&)> edit_app(std::function<void(std::string&)> change) {
  // Captures change by value so the returned function can outlive its argument; re-encoding the
  // edited app.json leaves the record out of step with the signed descriptor.
  return [change](Committed& record, const Release& release) {
    std::string app = release.app;
    change(app);
    record.appBase64 = encode_base64(app);
  };
}

TEST(VerifyCommitted, AcceptsASignedReleaseAndReturnsItsMaterial) {
  Folders f;
  const Release release = make(f.spec());
  // committed_of builds the record an installation under f.data would hold for this release.
  auto verified = verify_committed(signing::committed_of(release, f.data.string()), test_trust());
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(verified->catalogDigest, release.digest);
  EXPECT_EQ(verified->skillSetId, release.skill_set_id);
  EXPECT_EQ(verified->catalog, *base::parse_json(release.payload));
  EXPECT_EQ(verified->app, *base::parse_json(release.app));
  EXPECT_EQ(verified->skills, *base::parse_json(release.skills));
  EXPECT_EQ(verified->seedSkills, *base::parse_json(release.seed_skills));
  // Distinct seed and active results show that both catalogs came through separately.
  EXPECT_NE(verified->skills, verified->seedSkills);
}

TEST(VerifyCommitted, SeedAndActiveSkillsFollowTheOrigin) {
  Folders f;
  struct Case {
    const char* name;
    bool separate_seed;
    const char* origin;
    std::function<void(Committed&, const Release&)> change;
    const char* expected;
  };
  // For app-seed, the record must carry the seed bytes as its active skills; putting in the
  // catalog's skills fails the descriptor check. For update, the active skills come from the
  // catalog and the seed catalog must also be present; dropping it fails the same way. The origin
  // restored gets update's result.
  const Case cases[] = {
      {"app-seed: seed bytes serve as both", true, "app-seed", {}, ""},
      {"app-seed from one shared catalog", false, "app-seed", {}, ""},
      {"update: active from the catalog, seed carried", true, "update", {}, ""},
      {"update with one shared catalog", false, "update", {}, ""},
      {"an unknown origin counts as an update", true, "restored", {}, ""},
      {"app-seed with the catalog's skills active", true, "app-seed",
       [](Committed& r, const Release& rel) {
         r.skillsBase64 = encode_base64(rel.skills);
         r.seedSkillsBase64 = encode_base64(rel.seed_skills);
         r.skillSetId = rel.skill_set_id;
       },
       "Descriptor size/hash mismatch"},
      {"update with the seed skills active", true, "update",
       [](Committed& r, const Release& rel) {
         r.skillsBase64 = encode_base64(rel.seed_skills);
         r.seedSkillsBase64.clear();
         r.skillSetId = rel.seed_skill_set_id;
       },
       "Descriptor size/hash mismatch"},
      {"update without its seed catalog", true, "update",
       [](Committed& r, const Release&) { r.seedSkillsBase64.clear(); }, "Descriptor size/hash mismatch"},
  };
  for (const Case& c : cases) {
    const Release release = make(f.spec(c.separate_seed));
    Committed record = signing::committed_of(release, f.data.string(), c.origin);
    if (c.change) c.change(record, release);
    auto verified = verify_committed(record, test_trust());
    EXPECT_EQ(error_text(verified), c.expected) << c.name;
    // An accepted app-seed record returns the same catalog as both skills and seedSkills.
    if (verified && std::string(c.origin) == "app-seed") {
      EXPECT_EQ(verified->skills, verified->seedSkills) << c.name;
    }
  }
}

// spec changes happen before signing, so the signature covers them and a later check must catch
// them; record changes happen after signing and break the signed match.
struct Row {
  const char* name;
  std::function<void(ReleaseSpec&)> spec;                  // before signing
  std::function<void(Committed&, const Release&)> record;  // after
  std::string expected;
};

// One folder tree serves every row, but each row signs a fresh release, so changes never carry
// over from one row to the next.
void run_rows(const std::vector<Row>& rows) {
  Folders f;
  for (const Row& row : rows) {
    ReleaseSpec spec = f.spec();
    if (row.spec) row.spec(spec);
    const Release release = make(spec);
    Committed record = signing::committed_of(release, f.data.string());
    if (row.record) row.record(record, release);
    EXPECT_EQ(error_text(verify_committed(record, test_trust())), row.expected) << row.name;
  }
}

// A one-member object, used to stand in for a descriptor that has only size or only sha256.
JsonValue app_member(const char* key, JsonValue value) {
  JsonObject object;
  object.emplace(key, std::move(value));
  return JsonValue(std::move(object));
}

// Sets one app.json member before signing; the rows pass a null value where they mean the member
// is absent.
std::function<void(ReleaseSpec&)> app_override(const char* key, JsonValue value) {
  return [=](ReleaseSpec& s) { s.app_overrides[key] = value; };
}

TEST(VerifyCommitted, RecordEnvelopeAndApplicationDescriptor) {
  // A well-formed 64-character hex digest that matches nothing in the release.
  const std::string other_hex(64, 'e');
  // Expected texts show the order of checks: schema before the envelope, the proof count before
  // the envelope, and each proof's envelope checked like the record's own. Then come the key id,
  // app.json's bytes against its descriptor, and the app's identity fields.
  run_rows({
      {"schema 2 before the envelope",
       {},
       [](Committed& r, const Release&) {
         r.schema = 2;
         r.envelope = JsonValue();
       },
       "Committed schema"},
      {"schema 0", {}, [](Committed& r, const Release&) { r.schema = 0; }, "Committed schema"},
      {"33 proofs before the envelope",
       {},
       [](Committed& r, const Release&) {
         r.envelope = JsonValue();
         // 33 entries are refused on their count alone, before the null envelope is reached.
         r.legacyProvenance.resize(33);
       },
       "Too many historical baseline proofs"},
      {"a proof's own envelope is verified",
       {},
       [](Committed& r, const Release&) {
         // A proof with a null envelope fails with the same text as a null record envelope.
         r.legacyProvenance.push_back({JsonValue(), "legacyBaseline", ""});
       },
       "Missing string: keyId"},
      {"envelope null", {}, [](Committed& r, const Release&) { r.envelope = JsonValue(); }, "Missing string: keyId"},
      {"envelope of another key id",
       {},
       [](Committed& r, const Release&) { r.envelope.as_object()["keyId"] = "Velmora-test-1"; },
       "Update signing key mismatch"},
      {"appBase64 not base64",
       {},
       [](Committed& r, const Release&) { r.appBase64 = "!!!!"; },
       "Invalid symbol 33, offset 0."},
      {"app.json one byte longer", {}, edit_app([](std::string& a) { a += ' '; }), "Descriptor size/hash mismatch"},
      {"app.json of the same length, other bytes",
       {},
       edit_app([](std::string& a) { a[a.find("0.5.5")] = '1'; }),
       "Descriptor size/hash mismatch"},
      {"catalog descriptor of size 0",
       [](ReleaseSpec& s) { s.catalog_overrides["appRelease"] = app_member("sha256", std::string(64, 'a')); },
       {},
       "Invalid number: size"},
      {"appReleaseId names another release",
       {},
       [=](Committed& r, const Release&) { r.appReleaseId = other_hex; },
       "App identity mismatch"},
      {"app schema 2", app_override("schema", JsonValue(2)), {}, "App identity mismatch"},
      {"app schema 1.0", app_override("schema", JsonValue(1.0)), {}, "App identity mismatch"},
      {"app for another platform", app_override("platform", "windows-arm64"), {}, "App identity mismatch"},
      {"app requires another bootstrap", app_override("requiredBootstrapHash", other_hex), {}, "App identity mismatch"},
      {"app without agentProtocol", app_override("agentProtocol", JsonValue()), {}, "App identity mismatch"},
      {"app speaks another protocol", app_override("agentProtocol", "2"), {}, "App identity mismatch"},
      {"no files", app_override("files", JsonValue(JsonList{})), {}, "File count limit"},
      {"an unsafe file path",
       [](ReleaseSpec& s) {
         JsonList files;
         files.push_back(signing::file_entry("app/../x", "x"));
         s.app_overrides["files"] = JsonValue(std::move(files));
       },
       {},
       "Unsafe Windows update path"},
  });
}

TEST(VerifyCommitted, VersionsHashesAndDataFormats) {
  // Each row sets both versions before signing, so only the version rule decides the result.
  auto versions = [](std::string app, std::string client) {
    return [=](ReleaseSpec& s) {
      s.app_version = app;
      s.client_version = client;
    };
  };
  auto hashes = [](JsonObject object) { return app_override("commandCatalogHash", JsonValue(std::move(object))); };
  // 64 lower-case hex characters, a well-formed digest for every hash member.
  const std::string h(64, '4');
  // A read list in another order is refused, so dataFormats is compared exactly, element order
  // included.
  JsonObject read_reversed{
      {"conversations",
       JsonValue(JsonObject{{"read", JsonValue(JsonList{JsonValue(2), JsonValue(1)})}, {"write", JsonValue(2)}})},
      {"skillStore", JsonValue(1)}};
  // Both variants start from supported_data_formats() and change one thing: an extra member, or
  // skillStore as a floating value.
  JsonValue extra_member = supported_data_formats();
  extra_member.as_object().emplace("memory", JsonValue(1));
  JsonValue float_store = supported_data_formats();
  float_store.as_object()["skillStore"] = JsonValue(1.0);
  run_rows({
      {"versions 10.20.30", versions("10.20.30", "1.0.0"), {}, ""},
      {"two dots in a row", versions("1..5", "0.5.5"), {}, ""},
      {"two parts", versions("0.5", "0.5.5"), {}, "Invalid app/client version"},
      {"four parts", versions("0.5.5.1", "0.5.5"), {}, "Invalid app/client version"},
      {"a hyphenated suffix", versions("0.5.5-beta", "0.5.5"), {}, "Invalid app/client version"},
      {"a leading letter", versions("v0.5.5", "0.5.5"), {}, "Invalid app/client version"},
      {"empty", versions("", "0.5.5"), {}, "Invalid app/client version"},
      {"client of two parts", versions("0.5.5", "1.2"), {}, "Invalid app/client version"},
      {"appVersion absent", app_override("appVersion", JsonValue()), {}, "Missing string: appVersion"},
      {"appVersion a number", app_override("appVersion", JsonValue(5)), {}, "Missing string: appVersion"},
      {"pellomarVersion absent", app_override("pellomarVersion", JsonValue()), {}, "Missing string: pellomarVersion"},
      {"commandCatalogHash absent", app_override("commandCatalogHash", JsonValue()), {}, "Missing string: lazy"},
      {"build missing", hashes({{"lazy", h}, {"full", h}}), {}, "Missing string: build"},
      {"full missing", hashes({{"lazy", h}, {"build", h}}), {}, "Missing string: full"},
      {"build in upper case",
       hashes({{"lazy", h}, {"build", std::string(64, 'A')}, {"full", h}}),
       {},
       "Invalid SHA256"},
      {"dataFormats with an extra member", app_override("dataFormats", extra_member), {}, "Unsupported data format"},
      {"read written [2,1]", app_override("dataFormats", JsonValue(read_reversed)), {}, "Unsupported data format"},
      {"skillStore written 1.0", app_override("dataFormats", float_store), {}, "Unsupported data format"},
      {"dataFormats absent", app_override("dataFormats", JsonValue()), {}, "Unsupported data format"},
  });
}

TEST(VerifyCommitted, Distribution) {
  const std::string good = signing::distribution_bytes("0.5.5", "0.5.5");
  // A distribution.json of exactly 256 KiB: the versions and a padding member.
  std::string largest = R"({"pad":")";
  const std::string tail = R"(","pellomarVersion":"0.5.5","version":"0.5.5"})";
  largest += std::string(262'144 - largest.size() - tail.size(), 'x') + tail;
  auto with = [](JsonValue distribution) { return app_override("distribution", distribution); };
  // A null value erases the member; any other value replaces it.
  auto changed = [&](const char* key, JsonValue value) {
    JsonValue d = distribution_of(good);
    if (value.is_null())
      d.as_object().erase(key);
    else
      d.as_object()[key] = value;
    return with(d);
  };
  // One extra space makes 262,145 bytes, one over the limit.
  JsonValue too_large = distribution_of(largest + " ");
  JsonValue zero = distribution_of(good);
  zero.as_object()["size"] = JsonValue(0);
  // The order of checks follows: bytesBase64 is read first (an absent distribution reports it),
  // then size, within 1 to 262,144 bytes, then sha256, then the bytes against both, then parsing
  // and versions.
  run_rows({
      {"256 KiB accepted", with(distribution_of(largest)), {}, ""},
      {"distribution absent", app_override("distribution", JsonValue()), {}, "Missing string: bytesBase64"},
      {"bytesBase64 absent", changed("bytesBase64", JsonValue()), {}, "Missing string: bytesBase64"},
      {"bytesBase64 not canonical",
       changed("bytesBase64", signing::noncanonical_base64(good)),
       {},
       "Invalid symbol 10, offset 4."},
      {"size 262,145", with(too_large), {}, "Invalid number: size"},
      {"size 0", with(zero), {}, "Invalid number: size"},
      {"size absent", changed("size", JsonValue()), {}, "Invalid number: size"},
      {"size one short",
       changed("size", JsonValue(static_cast<std::uint64_t>(good.size() - 1))),
       {},
       "Distribution bytes mismatch"},
      {"sha256 absent", changed("sha256", JsonValue()), {}, "Missing string: sha256"},
      {"digest of other bytes", changed("sha256", base::sha256_hex(good + " ")), {}, "Distribution bytes mismatch"},
      {"not JSON", with(distribution_of("{\"version\":")), {}, "EOF while parsing a value at line 1 column 11"},
      {"other version",
       with(distribution_of(signing::distribution_bytes("0.5.6", "0.5.5"))),
       {},
       "Distribution version mismatch"},
      {"other client version",
       with(distribution_of(signing::distribution_bytes("0.5.5", "0.5.4"))),
       {},
       "Distribution version mismatch"},
      {"version written as a number",
       with(distribution_of(R"({"pellomarVersion":"0.5.5","version":5})")),
       {},
       "Distribution version mismatch"},
  });
}

TEST(VerifyCommitted, SkillsCatalogsAndCompatibility) {
  // Well-formed JSON that the skill catalog check still refuses for its schema.
  const std::string invalid_catalog = R"({"schema":2,"skills":[]})";
  run_rows({
      {"seed skills not base64",
       {},
       [](Committed& r, const Release&) { r.seedSkillsBase64 = "@@@@"; },
       "Invalid symbol 64, offset 0."},
      {"seed skills one byte longer",
       {},
       [](Committed& r, const Release& rel) { r.seedSkillsBase64 = encode_base64(rel.seed_skills + " "); },
       "Descriptor size/hash mismatch"},
      {"seed descriptor without sha256",
       [](ReleaseSpec& s) { s.app_overrides["seedSkillSet"] = app_member("size", JsonValue(100)); },
       [](Committed& r, const Release&) { r.seedSkillsBase64 = encode_base64(std::string(100, ' ')); },
       "Missing string: sha256"},
      {"active skills of other bytes",
       {},
       [](Committed& r, const Release& rel) { r.skillsBase64 = encode_base64(rel.payload); },
       "Descriptor size/hash mismatch"},
      {"a signed but invalid active catalog",
       [&](ReleaseSpec& s) {
         // The descriptor is signed for the invalid catalog, so size and digest pass and only the
         // schema check refuses it.
         s.catalog_overrides["skillSet"] = signing::descriptor_value(signing::describe(invalid_catalog));
       },
       [&](Committed& r, const Release&) { r.skillsBase64 = encode_base64(invalid_catalog); }, "Skill schema"},
      {"skillSetId names another set",
       {},
       [](Committed& r, const Release&) { r.skillSetId = std::string(64, 'd'); },
       "Incompatible app/skill pair"},
      {"active set not compatible",
       [](ReleaseSpec& s) {
         s.catalog_overrides["compatibleSkillSets"] = JsonValue(JsonList{JsonValue(std::string(64, 'd'))});
       },
       {},
       "Incompatible app/skill pair"},
  });
  // The seed set must be compatible too: list only the active one.
  Folders f;
  ReleaseSpec spec = f.spec();
  const Release probe = make(spec);
  spec.catalog_overrides["compatibleSkillSets"] = JsonValue(JsonList{JsonValue(probe.skill_set_id)});
  const Release release = make(spec);
  EXPECT_EQ(error_text(verify_committed(signing::committed_of(release, f.data.string()), test_trust())),
            "Incompatible app/skill pair");
}

// The context matches the releases made here: the same trust, bootstrap hash and data root.
UpdaterContext context_for(const fs::path& install, const fs::path& data) {
  UpdaterContext context;
  context.installRoot = install;
  context.dataRoot = data;
  context.trust = test_trust();
  context.bootstrapHash = kBootstrap;
  return context;
}

TEST(AuthorizeTarget, DataRootAndBootstrapOfTheRunningInstallation) {
  Folders f;
  struct Case {
    const char* name;
    std::function<void(ReleaseSpec&)> spec;
    std::function<void(Committed&, UpdaterContext&)> change;
    const char* expected;
    bool verifies;  // whether verify_committed alone accepts the record
  };
  // Data roots are compared exactly, so letter case and a trailing slash both count as another
  // root. The data root is checked before the signature, a non-Unicode root before anything else,
  // and a release for another bootstrap verifies but is not authorized.
  const Case cases[] = {
      {"authorized", {}, {}, "", true},
      {"data root in other letter case",
       {},
       [](Committed& r, UpdaterContext&) {
         for (char& c : r.dataRoot) c = static_cast<char>(std::toupper(c));
       },
       "Update belongs to another data root",
       true},
      {"data root with a trailing slash",
       {},
       [](Committed& r, UpdaterContext&) { r.dataRoot += "/"; },
       "Update belongs to another data root",
       true},
      {"another data root before the signature",
       {},
       [](Committed& r, UpdaterContext&) {
         r.dataRoot = "/elsewhere";
         r.envelope = JsonValue();
       },
       "Update belongs to another data root",
       false},
      {"non-Unicode data root before anything else",
       {},
       [](Committed& r, UpdaterContext& c) {
         // A lone 0xFF byte is not valid UTF-8; the schema of 2 would otherwise be refused, which
         // shows this check comes first.
         c.dataRoot = fs::path(std::string("/data-\xff"));
         r.dataRoot = "/data-\xff";
         r.schema = 2;
       },
       "Non-Unicode data root",
       false},
      {"a release for another executable",
       [](ReleaseSpec& s) { s.bootstrap_hash = std::string(64, '7'); },
       {},
       "A signed installer with a new bootstrap is required",
       true},
      {"a broken record",
       {},
       [](Committed& r, UpdaterContext&) { r.appReleaseId.clear(); },
       "App identity mismatch",
       false},
  };
  for (const Case& c : cases) {
    ReleaseSpec spec = f.spec();
    if (c.spec) c.spec(spec);
    const Release release = make(spec);
    UpdaterContext context = context_for(f.dir / "install", f.data);
    Committed record = signing::committed_of(release, f.data.string());
    if (c.change) c.change(record, context);
    auto authorized = authorize_target(context, record);
    EXPECT_EQ(error_text(authorized), c.expected) << c.name;
    if (authorized) {
      EXPECT_EQ(authorized->catalogDigest, release.digest) << c.name;
    }
    // The verifies column separates refusals made by verify_committed itself from those only
    // authorize_target adds.
    EXPECT_EQ(verify_committed(record, test_trust()).has_value(), c.verifies) << c.name;
  }
}

TEST(ReadCommittedState, ReadsAndAuthorizesTheInstallationsRecord) {
  Folders f;
  const fs::path install = f.dir / "install";
  const fs::path file = install / ".updates" / "committed.json";
  const Release release = make(f.spec());
  Committed authorized = signing::committed_of(release, f.data.string());
  // A receipt is set so the round trip through committed.json must keep it.
  authorized.receipt = JsonValue(JsonObject{{"txId", "0f8fad5b-d9cb-469f-a165-70867728950e"}});
  // Differs from the authorized record only in its data root.
  Committed foreign = authorized;
  foreign.dataRoot = "/another/data";

  struct Case {
    const char* name;
    std::function<void()> write;
    std::string expected;
  };
  const Case cases[] = {
      {"authorized", [&] { ASSERT_TRUE(update_state::write_state_committed(file, authorized)); }, ""},
      {"absent", [] {}, "No such file or directory (os error 2)"},
      {"not JSON", [&] { put(file, "{"); }, "EOF while parsing an object at line 1 column 1"},
      {"not a record", [&] { put(file, "{}"); }, "missing field `schema`"},
      {"another data root", [&] { ASSERT_TRUE(update_state::write_state_committed(file, foreign)); },
       "Update belongs to another data root"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty installation folder, so no file remains from the case before.
    fs::remove_all(install);
    fs::create_directories(install);
    c.write();
    // read_committed_state reads install/.updates/committed.json, parses it and then authorizes it
    // against the context.
    auto read = read_committed_state(context_for(install, f.data));
    EXPECT_EQ(error_text(read), c.expected) << c.name;
    if (read) {
      EXPECT_TRUE(update_state::committed_json_equal(*read, authorized)) << c.name;
    }
  }
}

TEST(VerifyDescriptor, ChecksSizeThenDigestThenParses) {
  // describe pins the size and digest of these exact bytes.
  const std::string doc = R"({"a":1})";
  const JsonValue pinned = signing::descriptor_value(signing::describe(doc));
  auto with = [&](const char* key, JsonValue value) {
    JsonValue d = pinned;
    if (value.is_null())
      d.as_object().erase(key);
    else
      d.as_object()[key] = value;
    return d;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<JsonValue> descriptor;  // nothing: absent
    const char* expected;
  };
  const std::string largest(8'388'608, ' ');
  // The checks run in order: a size within 1 to 8,388,608 bytes, then the byte count, then the
  // digest in lower-case hex, then parsing. A missing descriptor and a null one both fail as an
  // invalid size.
  const Case cases[] = {
      {"pinned", doc, pinned, ""},
      {"absent", doc, std::nullopt, "Invalid number: size"},
      {"null", doc, JsonValue(), "Invalid number: size"},
      {"size 0", "", with("size", JsonValue(0)), "Invalid number: size"},
      {"size 8 MiB + 1", doc, with("size", JsonValue(8'388'609)), "Invalid number: size"},
      {"size as text", doc, with("size", "7"), "Invalid number: size"},
      {"size differs before the digest is read", doc + " ", with("sha256", JsonValue()),
       "Descriptor size/hash mismatch"},
      {"sha256 absent", doc, with("sha256", JsonValue()), "Missing string: sha256"},
      {"sha256 in upper case", doc,
       with("sha256",
            [&] {
              std::string upper = signing::describe(doc).sha256;
              for (char& c : upper) c = static_cast<char>(std::toupper(c));
              return JsonValue(upper);
            }()),
       "Invalid SHA256"},
      {"same length, other bytes", R"({"a":2})", pinned, "Descriptor size/hash mismatch"},
      {"pinned but not JSON", "{\"a\"", signing::descriptor_value(signing::describe("{\"a\"")),
       "EOF while parsing an object at line 1 column 4"},
      {"pinned with a repeated key", R"({"a":1,"a":2})",
       signing::descriptor_value(signing::describe(R"({"a":1,"a":2})")), "Duplicate JSON key at line 1 column 10"},
      {"8 MiB of spaces", largest, signing::descriptor_value(signing::describe(largest)),
       "EOF while parsing a value at line 1 column 8388608"},
  };
  for (const Case& c : cases) {
    // A missing descriptor is passed as nullptr.
    auto parsed = verify_descriptor(c.bytes, c.descriptor ? &*c.descriptor : nullptr);
    EXPECT_EQ(error_text(parsed), c.expected) << c.name;
    if (parsed) {
      EXPECT_EQ(*parsed, *base::parse_json(c.bytes)) << c.name;
    }
  }
}

TEST(VersionText, PartsAndCharacters) {
  struct Case {
    const char* text;
    std::size_t parts;
    bool non_version;
  };
  // count_dot_parts is one more than the number of dots, so the empty text has 1 part and .. has
  // 3. Any character other than an ASCII digit or dot counts as non-version, including a trailing
  // space and other digits. is_version_text needs exactly three parts and no such character.
  const Case cases[] = {
      {"0.5.5", 3, false},   {"1..2", 3, false},      {"..", 3, false},    {"", 1, false},      {"0.5", 2, false},
      {"1.2.3.4", 4, false}, {"0.5.5-beta", 3, true}, {"v1.2.3", 3, true}, {"1.2.3 ", 3, true}, {"١.٢.٣", 3, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_dot_parts(c.text), c.parts) << c.text;
    EXPECT_EQ(has_non_version_char(c.text), c.non_version) << c.text;
    EXPECT_EQ(is_version_text(c.text), c.parts == 3 && !c.non_version) << c.text;
  }
}

}  // namespace
}  // namespace velmora::update
