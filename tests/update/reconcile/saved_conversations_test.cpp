// Whether the data directory holds saved conversations, as the start-up
// reconciliation asks it at every start: the outcome of reading the index as
// a state file, for every input, at a cost in memory of the file's bytes and
// no more, however many conversations it lists.

#include <gtest/gtest.h>

#include <string>

#include "allocation_meter.hpp"
#include "base/json/reader.hpp"
#include "fixtures/temp_dir.hpp"
#include "update/reconcile/committed_checks.hpp"
#include "update_state/files/limits.hpp"

namespace velmora::update {
namespace {

using velmora::testing::TempDir;
using velmora::testing::write_text;

std::string outcome(const Result<bool>& saved) {
  if (!saved) return saved.error();
  return *saved ? "saved" : "none";
}

// What reading the index whole as a state file decides.
std::string whole_read_outcome(const std::string& bytes) {
  auto index = base::parse_strict_json(bytes, update_state::kStateFileLimit);
  if (!index) return index.error();
  const auto* conversations = index->find("conversations");
  if (conversations == nullptr || !conversations->is_list()) return "Invalid conversations index";
  return conversations->as_list().empty() ? "none" : "saved";
}

TEST(HasSavedConversations, SameOutcomeAsReadingTheWholeIndex) {
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const std::string cases[] = {
      R"({"version":2,"conversations":[]})",
      R"({"version":2,"conversations":[{"id":"c1"}]})",
      R"({"conversations":[[]],"version":1})",
      R"({"version":2,"conversations":{}})",
      R"({"version":2})",
      R"([{"conversations":[1]}])",
      R"("conversations")",
      // Faults after the answer is known still decide the outcome.
      R"({"conversations":[{"id":"c1"}]} x)",
      R"({"conversations":[{"id":"c1","id":"c2"}]})",
      R"({"conversations":[1],"conversations":[]})",
      R"({"conversations":[{"n":1e999}]})",
      R"({"conversations":[{"text":"\ud800"}]})",
      "{\"conversations\":[{\"text\":\"\xC3\"}]}",
      R"({"conversations":[)" + deep + "]}",
      R"({"conversations":[{"id":"c1"},]})",
      R"({"conversations":[{"id":"c1"}])",
      "",
  };
  for (const std::string& bytes : cases) {
    TempDir data;
    write_text(data / "conversations.json", bytes);
    EXPECT_EQ(outcome(has_saved_conversations(data.path())), whole_read_outcome(bytes)) << bytes;
  }
  TempDir empty;
  EXPECT_EQ(outcome(has_saved_conversations(empty.path())), "none");
}

// An index of `count` conversations with some messages each.
std::string index_of(std::size_t count) {
  std::string bytes = R"({"activeConversationId":"c0","conversations":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) bytes += ',';
    bytes += R"({"id":"c)" + std::to_string(i) + R"(","pinOrigin":"none","build":{"finished":true},"messages":[)";
    bytes += R"({"role":"user","text":"question )" + std::to_string(i) + R"("},)";
    bytes += R"({"role":"assistant","text":"an answer of some length","tokens":[1,2,3,4,5,6,7,8]}]})";
  }
  return bytes + R"(],"version":2})";
}

// The memory the check takes beyond the file's own bytes stays the same
// while the index grows sixteenfold.
TEST(HasSavedConversations, MemoryBeyondTheFileStaysFlatAsTheIndexGrows) {
  // The JSON values' block pool takes its first slabs once per process,
  // whatever the document; what is measured is what grows with the file.
  {
    TempDir warm;
    write_text(warm / "conversations.json", index_of(1));
    EXPECT_EQ(outcome(has_saved_conversations(warm.path())), "saved");
  }
  for (std::size_t count : {2000u, 32000u}) {
    TempDir data;
    const std::string bytes = index_of(count);
    write_text(data / "conversations.json", bytes);
    velmora::testing::reset_allocation_peak();
    const std::size_t before = velmora::testing::bytes_allocated_now();
    EXPECT_EQ(outcome(has_saved_conversations(data.path())), "saved");
    const std::size_t extra = velmora::testing::allocation_peak() - before;
    EXPECT_LE(extra, bytes.size() + 64 * 1024) << count << " conversations, " << bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace velmora::update
