#pragma once
// Update material as the maker's release pipeline would produce it: trust
// records, signed catalog payloads and their envelopes, application
// descriptors, skills catalogs and their identities. Every builder takes a
// plain spec whose fields default to well-formed values, so a test changes
// exactly the one thing it wants to be wrong.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "platform/basics/host.hpp"
#include "signing/key.hpp"

namespace velmora::signing {

using base::JsonList;
using base::JsonObject;
using base::JsonValue;

// ---- trust record ----------------------------------------------------------

struct TrustSpec {
  std::string key_id;
  std::string channel;
  std::string platform = std::string(platform::kPlatformId);
  std::string base_url;
  bool allow_insecure = false;
};

// The values of test-trust.json (the key is test_key_pair()).
TrustSpec test_trust_spec();

// The trust record's compact text, fields in declaration order:
// keyId, publicKey, channel, platform, baseUrl, allowInsecure.
std::string trust_text(const KeyPair& key, const TrustSpec& spec);

// ---- documents pinned by digest and size ----------------------------------

struct Descriptor {
  std::string sha256;
  std::uint64_t size = 0;
};
Descriptor describe(std::string_view bytes);
JsonValue descriptor_value(const Descriptor& d);  // {"sha256":…,"size":…}

// A FileEntry for bytes held in memory: the stored object is the bytes
// (one zero byte for an empty file, since an object has at least one byte).
JsonValue file_entry(std::string path, std::string_view bytes);

// ---- signed catalog --------------------------------------------------------

struct CatalogSpec {
  std::uint64_t sequence = 1;
  std::string channel = "test";
  std::string platform = std::string(platform::kPlatformId);
  std::string required_bootstrap_hash = std::string(64, '0');
  std::string agent_protocol = "1";
  Descriptor app_release{std::string(64, 'a'), 1};
  Descriptor skill_set{std::string(64, 'b'), 1};
  std::vector<std::string> compatible_skill_sets = {std::string(64, 'c')};
  std::string notes;
  // Set after the members above: adds members (legacyBaseline, ...) or
  // replaces one with a wrong value; a null value removes the member.
  JsonObject overrides;
};

JsonValue catalog_value(const CatalogSpec& spec);
// The payload bytes: the catalog in compact form.
std::string catalog_payload(const CatalogSpec& spec);

// Wrong envelopes on purpose, one fault at a time.
enum class EnvelopeFault {
  none,
  payload_changed_after_signing,  // one payload byte differs from what was signed
  payload_noncanonical_base64,    // same bytes, not the canonical text
  signature_noncanonical_base64,
  signature_truncated,  // 63 bytes
  signed_by_other_key,  // a valid signature by another key
};

// The envelope {"keyId","payloadBase64","signatureBase64"} for `payload`.
JsonValue envelope_value(const KeyPair& key, std::string_view key_id, std::string_view payload,
                         EnvelopeFault fault = EnvelopeFault::none);
// Its text: compact, or indented with two spaces and line breaks.
std::string envelope_text(const JsonValue& envelope, bool indented = false);

// A base64 text that standard decoders read as `bytes` but that is not the
// canonical encoding (unused low bits set, or a line break inside).
std::string noncanonical_base64(std::string_view bytes);

// ---- skills catalogs -------------------------------------------------------

// The revision of a skill: SHA-256 of the compact [[path,size,sha256],...]
// of its files ordered by path bytewise.
std::string skill_revision(const JsonList& files);
// {"files":…,"id":…,"revision":…} with the revision computed.
JsonValue skill_entry(std::string id, JsonList files);
// The skill-set id: SHA-256 of the compact [[id,revision],...] ordered by id.
std::string skill_set_id(const JsonList& skills);
// {"schema":1,"skills":[…]}
JsonValue skills_catalog(JsonList skills);

// ---- application descriptor -----------------------------------------------

// The supported data formats {"conversations":{"read":[1,2],"write":2},"skillStore":1}.
JsonValue supported_data_formats();
// distribution.json bytes: {"pellomarVersion":…,"version":…}.
std::string distribution_bytes(std::string_view app_version, std::string_view client_version);

struct AppSpec {
  std::string platform = std::string(platform::kPlatformId);
  std::string required_bootstrap_hash = std::string(64, '0');
  std::string agent_protocol = "1";
  JsonList files;
  std::string app_version = "0.5.5";
  std::string client_version = "0.5.5";
  std::string command_lazy = std::string(64, '1');
  std::string command_build = std::string(64, '2');
  std::string command_full = std::string(64, '3');
  // Empty: distribution_bytes(app_version, client_version).
  std::string distribution;
  Descriptor seed_skill_set{std::string(64, 'b'), 1};
  // Components ({"id","version","revision"} objects); absent when empty.
  JsonList components;
  JsonObject overrides;  // as in CatalogSpec
};

JsonValue app_value(const AppSpec& spec);
std::string app_bytes(const AppSpec& spec);

}  // namespace velmora::signing
