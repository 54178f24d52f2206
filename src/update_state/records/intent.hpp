#pragma once
// The two records that .updates/installer.json may hold while an installer is
// at work: the installer helper's own Intent (schema 1) and the installer
// recovery's crash-safe RecoveryIntent (schema 2).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update_state/files/limits.hpp"
#include "update_state/records/committed.hpp"
#include "update_state/records/previous.hpp"
#include "update_state/records/record.hpp"
#include "update_state/records/recovery_records.hpp"

namespace velmora::update_state {

struct Intent {
  std::uint32_t schema = 0;
  std::string phase;  // "prepared" or "copying"
  std::string installIdentity;
  std::string dataIdentity;
  Committed target;
  friend bool operator==(const Intent&, const Intent&) = default;
};

struct RecoveryIntent {
  std::uint32_t schema = 0;
  std::string phase;
  std::string workId;
  std::string workIdentity;
  std::string installIdentity;
  std::optional<std::string> dataBefore;
  std::string dataIdentity;
  std::optional<std::string> legacyIdentity;
  std::string dataStageIdentity;
  Committed target;
  Previous previous;
  bool oldSeed = false;
  ProfilePlan profile;
  std::uint64_t at = 0;
  std::vector<MetadataSnapshot> metadata;
  std::vector<Publication> publications;
  std::vector<RecoveryRoot> roots;
  std::optional<std::string> receiptIdentity;
  InstallerWriter writer;
  friend bool operator==(const RecoveryIntent&, const RecoveryIntent&) = default;
};

template <>
struct RecordSpec<Intent> {
  static constexpr std::string_view name = "Intent";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::ignore;
  static constexpr std::array fields = {
      field<&Intent::schema>("schema"),
      field<&Intent::phase>("phase"),
      field<&Intent::installIdentity>("installIdentity"),
      field<&Intent::dataIdentity>("dataIdentity"),
      field<&Intent::target>("target"),
  };
};

template <>
struct RecordSpec<RecoveryIntent> {
  static constexpr std::string_view name = "RecoveryIntent";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::reject;
  static constexpr std::array fields = {
      field<&RecoveryIntent::schema>("schema"),
      field<&RecoveryIntent::phase>("phase"),
      field<&RecoveryIntent::workId>("workId"),
      field<&RecoveryIntent::workIdentity>("workIdentity"),
      field<&RecoveryIntent::installIdentity>("installIdentity"),
      field<&RecoveryIntent::dataBefore>("dataBefore", Presence::optional),
      field<&RecoveryIntent::dataIdentity>("dataIdentity"),
      field<&RecoveryIntent::legacyIdentity>("legacyIdentity", Presence::optional),
      field<&RecoveryIntent::dataStageIdentity>("dataStageIdentity"),
      field<&RecoveryIntent::target>("target"),
      field<&RecoveryIntent::previous>("previous"),
      field<&RecoveryIntent::oldSeed>("oldSeed"),
      field<&RecoveryIntent::profile>("profile"),
      field<&RecoveryIntent::at>("at"),
      field<&RecoveryIntent::metadata>("metadata"),
      field<&RecoveryIntent::publications>("publications"),
      field<&RecoveryIntent::roots>("roots"),
      field<&RecoveryIntent::receiptIdentity>("receiptIdentity", Presence::optional),
      field<&RecoveryIntent::writer>("writer"),
  };
};

Result<Intent> deserialize_intent(const base::JsonValue& value);
Result<RecoveryIntent> deserialize_recovery_intent(const base::JsonValue& value);

void serialize_intent(const Intent& record, std::string& out);
void serialize_recovery_intent(const RecoveryIntent& record, std::string& out);

// The bytes of installer.json; refused when a nested value is too deep to be
// read back.
Result<std::string> encode_intent(const Intent& record);
Result<std::string> encode_recovery_intent(const RecoveryIntent& record);

// The members of a recovery intent whose size depends on the installation,
// as one compact array [target, previous, metadata, profile], measured by the
// recovery for its space estimate.
Result<std::string> encode_recovery_space_probe(const Committed& target, const Previous& previous,
                                                const std::vector<MetadataSnapshot>& metadata,
                                                const ProfilePlan& profile);

// The largest encoded recovery intent that may be written (the state file
// limit, so every intent on disk can be read back).
inline constexpr std::size_t kRecoveryIntentLimit = kStateFileLimit;

// Fails with "Recovery intent exceeds metadata limit" when an encoded intent
// is longer than the limit; exactly the limit passes.
Result<void> check_recovery_intent_size(std::size_t encoded_length);

enum class InstallerRecordKind { intent, recovery };

// Which record an installer.json document holds, from its top-level `schema`
// alone: the unsigned integer 1 is an Intent, 2 a RecoveryIntent; anything
// else fails with "Unknown installer intent; repair required".
Result<InstallerRecordKind> installer_record_kind(const base::JsonValue& document);

}  // namespace velmora::update_state
