// The later steps of an installation prove that the profile's conversation
// index is still the one the plan was made from; a created, deleted or
// changed index is refused, wherever the profile folder lies.

#include "update_recovery/model/conversation_plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/encoding/sha256.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "update_state/files/reparse.hpp"

namespace velmora::update_recovery {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::TempDir;
using testing::write_text;

// A minimal version-2 index with no conversations: rows use it as the planned text, and some write
// it back after a change to the profile folder.
const std::string kIndex = R"({"version":2,"activeConversationId":null,"conversations":[]})";

// One row: the folder is built and its index written, the intent records what was planned, then
// `now` changes the folder before the check runs.
struct InputCase {
  const char* name;
  bool legacy_profile;                       // the profile is the adopted legacy folder
  std::string planned;                       // "" : prepare found no index
  std::function<void(const fs::path&)> now;  // what happens to the profile folder afterwards
  std::string expected;                      // "" for success
};

class ConversationInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(ConversationInput, ComparesTheIndexWithThePlan) {
  const InputCase& row = GetParam();
  TempDir dir;
  update::UpdaterContext context;
  context.dataRoot = dir / "data";
  // A legacy profile is a sibling folder of dataRoot inside the temporary directory. Otherwise the
  // profile is dataRoot itself, so the check covers a profile inside and outside the data root.
  const fs::path profile = row.legacy_profile ? dir / "local.zelko.gui" : context.dataRoot;
  fs::create_directories(context.dataRoot);
  fs::create_directories(profile);
  // With no planned text no index file exists and indexSha below stays unset, which is how the
  // intent records that prepare found no index.
  if (!row.planned.empty()) write_text(profile / "conversations.json", row.planned);

  update_state::RecoveryIntent intent;
  // Both identities are taken before `now` runs. The dereference takes for granted that the
  // freshly created folders yield an identity.
  intent.dataIdentity = *update_state::directory_identity(profile);
  intent.dataBefore = *update_state::directory_identity(context.dataRoot);
  // Only legacy rows bind a legacy identity, and it is the profile's own, because here the legacy
  // folder is the profile.
  if (row.legacy_profile) intent.legacyIdentity = intent.dataIdentity;
  // The plan is bound by the SHA-256 hex of the index bytes. Identical bytes written later
  // therefore still match, as the rewrite row expects.
  if (!row.planned.empty()) intent.profile.indexSha = base::sha256_hex(row.planned);

  // The change happens after the intent is recorded, as it would between planning and a later
  // installation step.
  if (row.now) row.now(profile);
  // error_text gives "" for success, so rows expecting success carry an empty string.
  EXPECT_EQ(error_text(check_conversation_input(context, intent)), row.expected);
}

const std::string kChanged = "Conversation input changed during installer transaction";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConversationInput,
    ::testing::Values(InputCase{"absent_and_still_absent", false, "", nullptr, ""},
                      InputCase{"absent_then_created", false, "",
                                [](const fs::path& p) { write_text(p / "conversations.json", kIndex); }, kChanged},
                      InputCase{"unchanged", false, kIndex, nullptr, ""},
                      InputCase{"rewritten_with_the_same_bytes", false, kIndex,
                                [](const fs::path& p) {
                                  // Removing and recreating the file gives a new file with the
                                  // same bytes. The row expects success, so the comparison is by
                                  // content rather than by the file itself.
                                  fs::remove(p / "conversations.json");
                                  write_text(p / "conversations.json", kIndex);
                                },
                                ""},
                      InputCase{"one_byte_changed", false, kIndex,
                                [](const fs::path& p) {
                                  std::string text = kIndex;
                                  // size() - 2 is the ']' before the final '}'. The result is no
                                  // longer valid JSON, yet the row expects the change message and
                                  // not a parse error.
                                  text[text.size() - 2] = ' ';
                                  write_text(p / "conversations.json", text);
                                },
                                kChanged},
                      InputCase{"deleted", false, kIndex,
                                [](const fs::path& p) { fs::remove(p / "conversations.json"); }, kChanged},
                      InputCase{"legacy_profile_unchanged", true, kIndex, nullptr, ""},
                      InputCase{"legacy_profile_changed", true, kIndex,
                                [](const fs::path& p) { write_text(p / "conversations.json", "{}"); }, kChanged},
                      InputCase{"index_became_a_folder", false, kIndex,
                                [](const fs::path& p) {
                                  fs::remove(p / "conversations.json");
                                  // A folder now stands at the index path. This is refused with
                                  // its own message rather than the change message.
                                  fs::create_directory(p / "conversations.json");
                                },
                                "Bound metadata is not a regular file"},
                      InputCase{"profile_folder_replaced", false, kIndex,
                                [](const fs::path& p) {
                                  // The original folder is moved aside and a new folder with
                                  // identical index bytes takes its path. The refusal names the
                                  // profile identity, so a matching digest does not hide a
                                  // replaced folder.
                                  fs::rename(p, p.parent_path() / "moved");
                                  fs::create_directory(p);
                                  write_text(p / "conversations.json", kIndex);
                                },
                                "Recovery profile identity changed"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace velmora::update_recovery
