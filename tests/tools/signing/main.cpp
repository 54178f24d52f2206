// velmora-sign: makes signed update material for tests and the demo
// installation. Without --seed-file every command uses the repository's test
// key, whose trust record has the channel "test" (refused by release builds).
//
//   velmora-sign public-key [--seed-file F]
//   velmora-sign trust --key-id K --channel C --base-url U [--allow-insecure]
//   velmora-sign envelope --payload FILE [--key-id K] [--fault NAME] [--indented]
//   velmora-sign seed --install DIR [--installed] [--legacy-install DIR --legacy-skills DIR]
//                     RELEASE-OPTIONS
//   velmora-sign next --install DIR --tx-id T [--data DIR] RELEASE-OPTIONS
//
// RELEASE-OPTIONS: --resources DIR --skills DIR [--seed-skills DIR]
//   [--app-version V] [--client-version V] [--bootstrap FILE | --bootstrap-hash H]
//   [--sequence N] [--channel C] [--key-id K] [--notes TEXT]
// `seed --installed` also copies the resources and writes distribution.json,
// as an installer leaves them. `seed --legacy-install` describes that legacy
// 0.5.4 installation (its program, resources and distribution.json, with the
// seed skills of --legacy-skills) as the first published legacy installer's
// baseline: the catalog names it, and the seed carries it and its skills, so
// the installer helper can replace it. `next` prints the catalog digest, which the
// backend's apply record names.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "base/json/accessors.hpp"
#include "base/json/reader.hpp"
#include "signing/legacy.hpp"
#include "signing/release.hpp"
#include "update/catalog/signed_catalog.hpp"
#include "update/history/legacy_installers.hpp"
#include "update/skill_store/skills_catalog.hpp"

using namespace velmora;
using namespace velmora::signing;

namespace {

using Options = std::map<std::string, std::string>;

const std::set<std::string> flags = {"--allow-insecure", "--indented", "--installed"};

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0) return fail("Unexpected argument: " + name);
    if (flags.count(name)) {
      options[name] = "1";
    } else {
      if (i + 1 >= argc) return fail("Missing value for " + name);
      options[name] = argv[++i];
    }
  }
  return options;
}

Result<std::string> required(const Options& options, const std::string& name) {
  auto it = options.find(name);
  if (it == options.end()) return fail("Missing " + name);
  return it->second;
}

std::string value_or(const Options& options, const std::string& name, std::string fallback) {
  auto it = options.find(name);
  return it == options.end() ? fallback : it->second;
}

Result<KeyPair> key_of(const Options& options) {
  auto it = options.find("--seed-file");
  if (it == options.end()) return test_key_pair();
  auto text = TRY(read_file(it->second));
  return key_pair_from_seed_hex(text);
}

Result<EnvelopeFault> fault_of(const std::string& name) {
  static const std::map<std::string, EnvelopeFault> faults = {
      {"none", EnvelopeFault::none},
      {"payload-changed", EnvelopeFault::payload_changed_after_signing},
      {"payload-noncanonical", EnvelopeFault::payload_noncanonical_base64},
      {"signature-noncanonical", EnvelopeFault::signature_noncanonical_base64},
      {"signature-truncated", EnvelopeFault::signature_truncated},
      {"other-key", EnvelopeFault::signed_by_other_key}};
  auto it = faults.find(name);
  if (it == faults.end()) return fail("Unknown fault: " + name);
  return it->second;
}

// A catalog sequence as the updater accepts it: decimal digits only, from 1
// to 2^53 - 1.
Result<std::uint64_t> sequence_of(const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const bool digits = !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
  const auto parsed = std::from_chars(text.data(), end, value);
  if (!digits || parsed.ec != std::errc() || parsed.ptr != end || value == 0 || value > update::max_catalog_sequence)
    return fail("Invalid --sequence " + text + ": an integer from 1 to " +
                std::to_string(update::max_catalog_sequence) + " is needed");
  return value;
}

// The skills catalogs of a release as the updater reads them: at least one
// skill, every id and inventory valid.
Result<void> check_skills(const Release& release) {
  for (const std::string* text : {&release.skills, &release.seed_skills}) {
    const JsonValue catalog = TRY(base::parse_strict_json(*text, std::numeric_limits<std::size_t>::max()));
    if (auto verified = update::verify_skills_catalog(catalog); !verified)
      return fail("Skills the updater would refuse (" + verified.error() + ")");
  }
  return ok();
}

Result<ReleaseSpec> release_spec(const Options& options) {
  ReleaseSpec spec;
  spec.resources = TRY(required(options, "--resources"));
  spec.skills = TRY(required(options, "--skills"));
  if (options.count("--seed-skills")) spec.seed_skills = options.at("--seed-skills");
  spec.app_version = value_or(options, "--app-version", spec.app_version);
  spec.client_version = value_or(options, "--client-version", spec.client_version);
  if (options.count("--bootstrap")) {
    std::string executable = TRY(read_file(options.at("--bootstrap")));
    spec.bootstrap_hash = base::sha256_hex(executable);
  }
  spec.bootstrap_hash = value_or(options, "--bootstrap-hash", spec.bootstrap_hash);
  spec.sequence = TRY(sequence_of(value_or(options, "--sequence", "1")));
  spec.channel = value_or(options, "--channel", test_trust_spec().channel);
  spec.key_id = value_or(options, "--key-id", test_trust_spec().key_id);
  spec.notes = value_or(options, "--notes", "");
  return spec;
}

Result<std::string> run(const std::string& command, const Options& options) {
  KeyPair key = TRY(key_of(options));
  if (command == "public-key") return base::encode_base64(public_key_der(key)) + "\n";
  if (command == "trust") {
    TrustSpec spec{TRY(required(options, "--key-id")), TRY(required(options, "--channel")),
                   value_or(options, "--platform", std::string(platform::kPlatformId)),
                   TRY(required(options, "--base-url")), options.count("--allow-insecure") > 0};
    return trust_text(key, spec) + "\n";
  }
  if (command == "envelope") {
    std::string payload_path = TRY(required(options, "--payload"));
    std::string payload = TRY(read_file(payload_path));
    EnvelopeFault fault = TRY(fault_of(value_or(options, "--fault", "none")));
    JsonValue envelope = envelope_value(key, value_or(options, "--key-id", test_trust_spec().key_id), payload, fault);
    return envelope_text(envelope, options.count("--indented") > 0) + "\n";
  }
  if (command == "seed" || command == "next") {
    ReleaseSpec spec = TRY(release_spec(options));
    fs::path install = TRY(required(options, "--install"));
    std::string tx_id;
    if (command == "next") {
      tx_id = TRY(required(options, "--tx-id"));
      if (!base::is_transaction_id(tx_id))
        return fail("Invalid --tx-id " + tx_id + ": a lowercase 8-4-4-4-12 hexadecimal id is needed");
    }
    Release release = TRY(make_release(spec, key));
    TRY(check_skills(release));
    if (command == "seed") {
      std::optional<LegacyBaseline> legacy;
      if (options.count("--legacy-install")) {
        const std::string skills = TRY(required(options, "--legacy-skills"));
        legacy = TRY(describe_legacy_installation(options.at("--legacy-install"), skills,
                                                  std::string(update::first_legacy_installer_sha256())));
        TRY(carry_legacy_baseline(release, *legacy, key, spec.key_id));
      }
      TRY(write_update_seed(install, release, options.count("--installed") ? &spec.resources : nullptr));
      if (legacy) TRY(write_legacy_baseline(install, *legacy));
      return release.digest + "\n";
    }
    TRY(write_next(install, release, tx_id, spec.resources));
    if (options.count("--data")) TRY(stage_skill_packages(options.at("--data"), tx_id, spec.skills));
    return release.digest + "\n";
  }
  return fail("Unknown command: " + command);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velmora-sign COMMAND [OPTIONS]\n");
    return 2;
  }
  auto options = parse_options(argc, argv);
  auto out = options ? run(argv[1], *options) : Result<std::string>(std::unexpected(options.error()));
  if (!out) {
    std::fprintf(stderr, "velmora-sign: %s\n", out.error().c_str());
    return 1;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}
