/*
 * Builds the JSON documents of update material from spec structs: trust records, signed-catalog
 * payloads and their envelopes, file entries, skills catalogs and application descriptors. Signing
 * goes through key.cpp's functions. The catalog and app builders fill each member from the spec
 * and then apply_overrides, so a test can remove or replace any member afterwards. envelope_value
 * injects at most one EnvelopeFault per envelope, changing what is signed, what is carried, or how
 * either is encoded. Skill revisions and set ids are SHA-256 digests of compact arrays sorted by
 * path or id.
 */
#include "signing/material.hpp"

#include <algorithm>

#include "base/encoding/base64.hpp"
#include "base/encoding/sha256.hpp"
#include "base/json/writer.hpp"

namespace velmora::signing {

using base::append_json_string;
using base::encode_base64;
using base::sha256_hex;
using base::write_json;

namespace {

// A null override removes the member and anything else replaces or adds it; keys absent from
// overrides are left untouched.
void apply_overrides(JsonObject& object, const JsonObject& overrides) {
  for (const auto& [key, value] : overrides) {
    if (value.is_null())
      object.erase(key);
    else
      object[key] = value;
  }
}

JsonValue u64(std::uint64_t n) { return JsonValue(n); }

}  // namespace

TrustSpec test_trust_spec() {
  return TrustSpec{"velmora-test-1", "test", std::string(platform::kPlatformId), "http://127.0.0.1:47113/updates/",
                   true};
}

// Written by hand so the members come out in this fixed order; the public key is the base64 of its
// 44-byte DER form.
std::string trust_text(const KeyPair& key, const TrustSpec& spec) {
  std::string out = "{\"keyId\":";
  append_json_string(out, spec.key_id);
  out += ",\"publicKey\":";
  append_json_string(out, encode_base64(public_key_der(key)));
  out += ",\"channel\":";
  append_json_string(out, spec.channel);
  out += ",\"platform\":";
  append_json_string(out, spec.platform);
  out += ",\"baseUrl\":";
  append_json_string(out, spec.base_url);
  out += ",\"allowInsecure\":";
  out += spec.allow_insecure ? "true" : "false";
  out += "}";
  return out;
}

Descriptor describe(std::string_view bytes) { return {sha256_hex(bytes), bytes.size()}; }

JsonValue descriptor_value(const Descriptor& d) { return JsonObject{{"sha256", d.sha256}, {"size", u64(d.size)}}; }

JsonValue file_entry(std::string path, std::string_view bytes) {
  std::string digest = sha256_hex(bytes);
  // A stored object is never empty: an empty file travels as one zero byte.
  std::string_view object = bytes.empty() ? std::string_view("\0", 1) : bytes;
  return JsonObject{{"path", std::move(path)},
                    {"size", u64(bytes.size())},
                    {"objectSize", u64(object.size())},
                    {"sha256", digest},
                    {"objectSha256", sha256_hex(object)}};
}

JsonValue catalog_value(const CatalogSpec& spec) {
  JsonList sets;
  for (const auto& id : spec.compatible_skill_sets) sets.emplace_back(id);
  JsonObject catalog{{"schema", 1},
                     {"channel", spec.channel},
                     {"platform", spec.platform},
                     {"sequence", u64(spec.sequence)},
                     {"requiredBootstrapHash", spec.required_bootstrap_hash},
                     {"agentProtocol", spec.agent_protocol},
                     {"appRelease", descriptor_value(spec.app_release)},
                     {"skillSet", descriptor_value(spec.skill_set)},
                     {"compatibleSkillSets", std::move(sets)},
                     {"notes", spec.notes}};
  // Applied after every member is set, so an override can also replace schema or sequence with a
  // wrong value.
  apply_overrides(catalog, spec.overrides);
  return catalog;
}

std::string catalog_payload(const CatalogSpec& spec) { return write_json(catalog_value(spec)); }

std::string noncanonical_base64(std::string_view bytes) {
  std::string text = encode_base64(bytes);
  // With 1 or 2 leftover bytes the text ends in padding, and the symbol before the first '=' has 4
  // or 2 unused low bits that decoders drop.
  if (bytes.size() % 3 != 0) {
    // The last data symbol carries unused low bits; set the lowest one.
    std::size_t last = text.find('=') - 1;
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // In canonical output those bits are zero, so the symbol's index is even; OR 1 always changes
    // it, e.g. 'A' (index 0) becomes 'B', and the decoded bytes stay the same.
    text[last] = alphabet[alphabet.find(text[last]) | 1];
  } else {
    // A MIME-style line break, which lenient decoders skip.
    std::size_t at = std::min<std::size_t>(text.size(), 4);
    text = text.substr(0, at) + "\n" + text.substr(at);
  }
  return text;
}

JsonValue envelope_value(const KeyPair& key, std::string_view key_id, std::string_view payload, EnvelopeFault fault) {
  std::string signed_payload(payload);
  // A fixed seed distinct from the caller's key gives a signature that is valid, but under a key
  // the trust record does not name.
  std::string signature = fault == EnvelopeFault::signed_by_other_key
                              ? sign(key_pair_from_seed(std::string(32, '\x5a')), signed_payload)
                              : sign(key, signed_payload);
  std::string carried(payload);
  // Flips the lowest bit of the middle byte after signing, e.g. index 5 of a 10-byte payload; an
  // empty payload stays unchanged.
  if (fault == EnvelopeFault::payload_changed_after_signing && !carried.empty()) carried[carried.size() / 2] ^= 0x01;
  // Drops the last byte: 64 bytes become 63.
  if (fault == EnvelopeFault::signature_truncated) signature.pop_back();
  std::string payload_text =
      fault == EnvelopeFault::payload_noncanonical_base64 ? noncanonical_base64(carried) : encode_base64(carried);
  std::string signature_text =
      fault == EnvelopeFault::signature_noncanonical_base64 ? noncanonical_base64(signature) : encode_base64(signature);
  return JsonObject{
      {"keyId", std::string(key_id)}, {"payloadBase64", payload_text}, {"signatureBase64", signature_text}};
}

std::string envelope_text(const JsonValue& envelope, bool indented) {
  if (!indented) return write_json(envelope);
  // The envelope is a flat object of texts; indenting it needs no general
  // pretty printer.
  std::string out = "{\n";
  bool first = true;
  // Members appear in the order JsonObject iterates them; each value is written compactly after
  // its key.
  for (const auto& [key, value] : envelope.as_object()) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    append_json_string(out, key);
    out += ": ";
    out += write_json(value);
  }
  out += "\n}\n";
  return out;
}

namespace {

// The compact array of `rows` ordered by their first element (a text),
// bytewise; the rows are ordered by pointer so no JSON value moves.
std::string sorted_rows_text(const JsonList& rows) {
  std::vector<const JsonValue*> order;
  for (const auto& row : rows) order.push_back(&row);
  // A stable sort keeps rows with equal first elements in input order; std::string comparison
  // orders by unsigned byte value.
  std::stable_sort(order.begin(), order.end(), [](const JsonValue* a, const JsonValue* b) {
    return a->as_list()[0].as_string() < b->as_list()[0].as_string();
  });
  JsonList sorted;
  for (const JsonValue* row : order) sorted.push_back(*row);
  return write_json(sorted);
}

}  // namespace

std::string skill_revision(const JsonList& files) {
  JsonList rows;
  for (const auto& entry : files)
    rows.push_back(JsonList{*entry.find("path"), *entry.find("size"), *entry.find("sha256")});
  return sha256_hex(sorted_rows_text(rows));
}

JsonValue skill_entry(std::string id, JsonList files) {
  // The revision is computed before files is moved into the entry.
  std::string revision = skill_revision(files);
  return JsonObject{{"id", std::move(id)}, {"revision", revision}, {"files", std::move(files)}};
}

std::string skill_set_id(const JsonList& skills) {
  JsonList pairs;
  // Each skill contributes its stored revision, so a set id changes whenever any file of any skill
  // changes.
  for (const auto& skill : skills) pairs.push_back(JsonList{*skill.find("id"), *skill.find("revision")});
  return sha256_hex(sorted_rows_text(pairs));
}

JsonValue skills_catalog(JsonList skills) { return JsonObject{{"schema", 1}, {"skills", std::move(skills)}}; }

JsonValue supported_data_formats() {
  return JsonObject{{"conversations", JsonObject{{"read", JsonList{1, 2}}, {"write", 2}}}, {"skillStore", 1}};
}

std::string distribution_bytes(std::string_view app_version, std::string_view client_version) {
  return write_json(
      JsonObject{{"version", std::string(app_version)}, {"pellomarVersion", std::string(client_version)}});
}

JsonValue app_value(const AppSpec& spec) {
  std::string distribution =
      spec.distribution.empty() ? distribution_bytes(spec.app_version, spec.client_version) : spec.distribution;
  JsonObject app{{"schema", 1},
                 {"platform", spec.platform},
                 {"requiredBootstrapHash", spec.required_bootstrap_hash},
                 {"agentProtocol", spec.agent_protocol},
                 {"files", spec.files},
                 {"appVersion", spec.app_version},
                 {"pellomarVersion", spec.client_version},
                 {"commandCatalogHash",
                  JsonObject{{"lazy", spec.command_lazy}, {"build", spec.command_build}, {"full", spec.command_full}}},
                 {"dataFormats", supported_data_formats()},
                 {"distribution", JsonObject{{"bytesBase64", encode_base64(distribution)},
                                             {"size", u64(distribution.size())},
                                             {"sha256", sha256_hex(distribution)}}},
                 {"seedSkillSet", descriptor_value(spec.seed_skill_set)}};
  // Components are added only when present, so a default descriptor has no "components" member at
  // all.
  if (!spec.components.empty()) app["components"] = spec.components;
  // Overrides come last, after components, so they can also remove a components member that was
  // just set.
  apply_overrides(app, spec.overrides);
  return app;
}

std::string app_bytes(const AppSpec& spec) { return write_json(app_value(spec)); }

}  // namespace velmora::signing
