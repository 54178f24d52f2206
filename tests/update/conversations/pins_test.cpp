// The pin check on conversations.json files written by hand: which
// conversations count as pinned and resumable, and the refusal texts in
// their order.

#include "update/conversations/pins.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"

namespace velmora::update {
namespace {

using base::JsonList;
using base::JsonObject;
using testing::error_text;

// Both ids are 64 lowercase hex digits, a form the check accepts as a skill set id; only kAccepted
// is in the catalog that target_accepting builds for the parameterised rows.
const std::string kAccepted(64, 'a');
const std::string kOther(64, 'b');

// The catalog lists exactly one compatible skill set and every other field of the target keeps its
// default, so a pinned id passes only if it equals `set`.
VerifiedTarget target_accepting(const std::string& set) {
  VerifiedTarget target;
  target.catalog = JsonObject{{"compatibleSkillSets", JsonList{set}}};
  return target;
}

struct PinCase {
  const char* name;
  // Only "no_file" leaves this empty, and a missing conversations.json counts as success.
  std::string conversations;  // empty: no file
  std::string expected;       // "" for success
};

// An unfinished build makes a conversation resumable, so its pin is checked; the rows show a
// finished build or no build passing even with kOther, unless a stageHandoff is present.
const std::string kResumable = R"("build":{"finished":false})";

class PinCheck : public ::testing::TestWithParam<PinCase> {};

// Each row runs in a fresh temporary directory; error_text gives "" on success, so `expected`
// compares directly.
TEST_P(PinCheck, GivesTheExpectedOutcome) {
  const PinCase& row = GetParam();
  velmora::testing::TempDir dir;
  if (!row.conversations.empty()) velmora::testing::write_text(dir / "conversations.json", row.conversations);
  EXPECT_EQ(error_text(check_conversation_pins(dir.path(), target_accepting(kAccepted))), row.expected);
}

// `version` is pasted in as raw JSON text, so "2.0" becomes a float and is refused like 3, while 1
// and 2 are accepted.
std::string index_of(const std::string& conversations, const std::string& version = "2") {
  return R"({"version":)" + version + R"(,"conversations":[)" + conversations + "]}";
}

// pinOrigin "none" leaves a conversation unpinned, while null or "user" without a skillSetId gives
// "Missing saved skill pin"; in "first_failure_wins" the incompatible first element is reported
// before the null id that follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PinCheck,
    ::testing::Values(
        PinCase{"no_file", "", ""}, PinCase{"empty_list_version_1", index_of("", "1"), ""},
        PinCase{"version_3", index_of("", "3"), "Unsupported conversation format"},
        PinCase{"version_as_float", index_of("", "2.0"), "Unsupported conversation format"},
        PinCase{"conversations_not_a_list", R"({"version":1,"conversations":{}})", "Invalid conversations index"},
        PinCase{"compatible_pin", index_of(R"({"skillSetId":")" + kAccepted + R"(",)" + kResumable + "}"), ""},
        PinCase{"incompatible_pin", index_of(R"({"skillSetId":")" + kOther + R"(",)" + kResumable + "}"),
                "Saved dialog uses incompatible skill set " + kOther},
        PinCase{"finished_build_is_not_resumable",
                index_of(R"({"skillSetId":")" + kOther + R"(","build":{"finished":true}})"), ""},
        PinCase{"finished_build_with_handoff",
                index_of(R"({"skillSetId":")" + kOther + R"(","build":{"finished":true},"stageHandoff":{}})"),
                "Saved dialog uses incompatible skill set " + kOther},
        PinCase{"no_build_no_handoff", index_of(R"({"skillSetId":")" + kOther + R"("})"), ""},
        PinCase{"pin_origin_none_is_unpinned", index_of(R"({"pinOrigin":"none",)" + kResumable + "}"), ""},
        PinCase{"pin_origin_null_is_pinned", index_of(R"({"pinOrigin":null,)" + kResumable + "}"),
                "Missing saved skill pin"},
        PinCase{"pinned_only_through_origin", index_of(R"({"pinOrigin":"user",)" + kResumable + "}"),
                "Missing saved skill pin"},
        PinCase{"null_set_id", index_of(R"({"skillSetId":null,)" + kResumable + "}"), "Missing saved skill pin"},
        PinCase{"uppercase_set_id", index_of(R"({"skillSetId":")" + std::string(64, 'A') + R"(",)" + kResumable + "}"),
                "Invalid SHA256"},
        PinCase{"non_object_elements_are_skipped", index_of(R"(1,"x",null)"), ""},
        PinCase{"first_failure_wins",
                index_of(R"({"skillSetId":")" + kOther + R"(",)" + kResumable + R"(},{"skillSetId":null,)" +
                         kResumable + "}"),
                "Saved dialog uses incompatible skill set " + kOther},
        PinCase{"malformed_file", R"({"version":2,"version":2})", "Duplicate JSON key at line 1 column 22"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// With the compatibility list absent, even an id that would otherwise match fails, so the
// catalog's list is required rather than treated as empty.
TEST(PinCheckCatalog, RequiresTheCompatibilityList) {
  velmora::testing::TempDir dir;
  velmora::testing::write_text(dir / "conversations.json",
                               index_of(R"({"skillSetId":")" + kAccepted + R"(",)" + kResumable + "}"));
  VerifiedTarget target;
  target.catalog = JsonObject{};
  EXPECT_EQ(error_text(check_conversation_pins(dir.path(), target)), "Missing compatibility");
}

}  // namespace
}  // namespace velmora::update
