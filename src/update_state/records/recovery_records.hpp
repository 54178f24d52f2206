#pragma once
// The small records nested in a recovery intent: the legacy baseline an
// installation was proven to match, snapshots of the metadata files a
// transaction may change, the entries it publishes into the profile, the
// identities of the installation entries, the profile plan and the setup
// process that owns the transaction. None of them admits an unknown key.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update_state/records/record.hpp"

namespace velmora::update_state {

struct Baseline {
  base::JsonValue descriptor;  // the legacy baseline document, parsed
  base::JsonValue reference;   // the signed catalog's descriptor of that document
  std::string skills_path;     // folder of its skill packages, relative to the seed folder
  std::string raw_base64;      // the document's bytes as read, canonical base64
  friend bool operator==(const Baseline&, const Baseline&) = default;
};

struct MetadataSnapshot {
  std::string scope;                          // "install" (the .updates folder) or "data" (the profile)
  std::string path;                           // relative to that root, '/'-separated
  std::optional<std::string> bytes;           // base64 content; none: no file
  std::optional<std::string> parentIdentity;  // none: no parent directory
  friend bool operator==(const MetadataSnapshot&, const MetadataSnapshot&) = default;
};

struct Publication {
  std::string path;            // relative to the profile directory
  std::string identity;        // of the staged entry, stable across the move
  std::string parentIdentity;  // of its parent in the profile
  base::JsonValue files;       // inventory of the entry's content
  bool directory = false;
  friend bool operator==(const Publication&, const Publication&) = default;
};

struct RecoveryRoot {
  std::string name;                     // resources, zelko-agent.exe, ...
  std::optional<std::string> original;  // the live entry when prepared
  std::string candidate;                // the placeholder moved into place
  std::optional<std::string> backup;    // the verified backup
  friend bool operator==(const RecoveryRoot&, const RecoveryRoot&) = default;
};

struct ProfilePlan {
  std::optional<std::string> indexSha;     // sha256 of conversations.json
  std::optional<base::JsonValue> receipt;  // migration receipt to publish
  std::vector<std::string> requiredSets;   // skill sets pinned by conversations
  friend bool operator==(const ProfilePlan&, const ProfilePlan&) = default;
};

struct InstallerWriter {
  std::uint32_t pid = 0;
  std::uint64_t created = 0;  // process creation time, 100 ns since 1601
  // The process's start as no step of the wall clock changes it ("{ticks
  // since boot}@{boot id}", see update_recovery/files/writer_fence.hpp), which
  // `created` is not. Empty in records of releases that kept `created`
  // alone; left out of the written form then, so such a record reads and
  // writes as it always did.
  std::string start;
  friend bool operator==(const InstallerWriter&, const InstallerWriter&) = default;
};

template <>
struct RecordSpec<Baseline> {
  static constexpr std::string_view name = "Baseline";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::reject;
  static constexpr std::array fields = {
      field<&Baseline::descriptor>("descriptor"),
      field<&Baseline::reference>("reference"),
      field<&Baseline::skills_path>("skills_path"),
      field<&Baseline::raw_base64>("raw_base64"),
  };
};

template <>
struct RecordSpec<MetadataSnapshot> {
  static constexpr std::string_view name = "MetadataSnapshot";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::reject;
  static constexpr std::array fields = {
      field<&MetadataSnapshot::scope>("scope"),
      field<&MetadataSnapshot::path>("path"),
      field<&MetadataSnapshot::bytes>("bytes", Presence::optional),
      field<&MetadataSnapshot::parentIdentity>("parentIdentity", Presence::optional),
  };
};

template <>
struct RecordSpec<Publication> {
  static constexpr std::string_view name = "Publication";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::reject;
  static constexpr std::array fields = {
      field<&Publication::path>("path"),
      field<&Publication::identity>("identity"),
      field<&Publication::parentIdentity>("parentIdentity"),
      field<&Publication::files>("files"),
      field<&Publication::directory>("directory"),
  };
};

template <>
struct RecordSpec<RecoveryRoot> {
  static constexpr std::string_view name = "RecoveryRoot";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::reject;
  static constexpr std::array fields = {
      field<&RecoveryRoot::name>("name"),
      field<&RecoveryRoot::original>("original", Presence::optional),
      field<&RecoveryRoot::candidate>("candidate"),
      field<&RecoveryRoot::backup>("backup", Presence::optional),
  };
};

template <>
struct RecordSpec<ProfilePlan> {
  static constexpr std::string_view name = "ProfilePlan";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::reject;
  static constexpr std::array fields = {
      field<&ProfilePlan::indexSha>("indexSha", Presence::optional),
      field<&ProfilePlan::receipt>("receipt", Presence::optional),
      field<&ProfilePlan::requiredSets>("requiredSets"),
  };
};

template <>
struct RecordSpec<InstallerWriter> {
  static constexpr std::string_view name = "InstallerWriter";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::reject;
  static constexpr std::array fields = {
      field<&InstallerWriter::pid>("pid"),
      field<&InstallerWriter::created>("created"),
      field<&InstallerWriter::start, Omit::when_empty>("start", Presence::defaulted),
  };
};

Result<Baseline> deserialize_baseline(const base::JsonValue& value);
Result<MetadataSnapshot> deserialize_metadata_snapshot(const base::JsonValue& value);
Result<Publication> deserialize_publication(const base::JsonValue& value);
Result<RecoveryRoot> deserialize_recovery_root(const base::JsonValue& value);
Result<ProfilePlan> deserialize_profile_plan(const base::JsonValue& value);
Result<InstallerWriter> deserialize_installer_writer(const base::JsonValue& value);

// Append the record's compact object text to `out`.
void serialize_baseline(const Baseline& record, std::string& out);
void serialize_metadata_snapshot(const MetadataSnapshot& record, std::string& out);
void serialize_publication(const Publication& record, std::string& out);
void serialize_recovery_root(const RecoveryRoot& record, std::string& out);
void serialize_profile_plan(const ProfilePlan& record, std::string& out);
void serialize_installer_writer(const InstallerWriter& record, std::string& out);

}  // namespace velmora::update_state
