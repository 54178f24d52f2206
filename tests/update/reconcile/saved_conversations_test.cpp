// Whether the data directory holds saved conversations, as the start-up
// reconciliation asks it at every start: the outcome of reading the index as
// a state file, for every input, at a cost in memory of the file's bytes and
// no more, however many conversations it lists.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "allocation_meter.hpp"
#include "base/json/block_pool.hpp"
#include "base/json/reader.hpp"
#include "base/json/repeated_keys.hpp"
#include "fixtures/memory_probe.hpp"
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
      // A repeated key is reported where it stands, before any later fault.
      R"({"conversations":[{"a":1,"a":{"b":1,"b":2}}]})",
      R"({"conversations":[{"a":{"b":1,"b":2},"a":1}]})",
      R"({"conversations":[{"b":1,"a":2,"b":x}]})",
      R"({"conversations":[{"b":1,"a":2,"b" }]})",
      R"({"conversations":[{"":1,"":2}]})",
      R"({"conversations":[)" + deep + R"(],"v":1,"v":2})",
      R"({"b":1,"conversations":[],"b":{"x":)",
      R"({"conversations":[1],"x":1,"x":2})",
      // Keys compare by their text, escapes decoded.
      R"({"conversations":[{"ab":1,"a\u0062":2}]})",
      R"({"conversations":[{"a\"b":1,"z":0,"a\u0022b":2}]})",
      "{\"conversations\":[{\"\\u00e9\":1,\"z\":0,\"\xC3\xA9\":2}]}",
      R"({"conversations":[{"c":1,"b":2,"a\u0062":3,"a":4}]})",
      R"({"conversation\u0073":[1]})",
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

// An index with `count` keys in one object inside `conversations`, or at the
// root beside it. They fall in order, so that none can be taken as the last
// so far.
std::string index_with_keys(std::size_t count, bool at_root) {
  std::string keys;
  for (std::size_t i = count; i > 0; --i) {
    const std::string number = std::to_string(i);
    keys += "\"k" + std::string(8 - number.size(), '0') + number + "\":0,";
  }
  keys.pop_back();
  return at_root ? R"({"conversations":[{}],)" + keys + "}" : R"({"conversations":[{)" + keys + "}]}";
}

// What checking an index with `keys` keys costs, per key.
struct CheckCost {
  std::string outcome;
  double compared_per_key = 0;  // keys compared with one another by a check
  double bytes_per_key = 0;     // the most held at once beyond the file's bytes
  double file_per_key = 0;      // the file's bytes
  std::size_t kept = 0;         // bytes still held after a check
  std::size_t slabs = 0;        // slabs the JSON block pool took for the check
};

// Measured in a child process of its own, so that blocks one measurement
// left in the JSON pool cannot serve the next.
CheckCost check_cost(std::size_t keys, bool at_root) {
  TempDir data;
  const std::string bytes = index_with_keys(keys, at_root);
  write_text(data / "conversations.json", bytes);
  const auto run = velmora::testing::run_with_address_headroom(std::uint64_t{1} << 30, [&] {
    const std::size_t slabs_before = base::block_pool::slabs_made();
    const std::uint64_t compared_before = base::test_counts::key_comparisons();
    velmora::testing::reset_allocation_peak();
    const std::size_t before = velmora::testing::bytes_allocated_now();
    const std::string outcome = update::outcome(has_saved_conversations(data.path()));
    const std::size_t peak = velmora::testing::allocation_peak() - before;
    const std::size_t kept = velmora::testing::bytes_allocated_now() - before;
    std::ostringstream report;
    report << outcome << ' ' << base::test_counts::key_comparisons() - compared_before << ' ' << peak << ' ' << kept
           << ' ' << base::block_pool::slabs_made() - slabs_before;
    return report.str();
  });
  EXPECT_TRUE(run.finished);
  CheckCost cost;
  std::uint64_t compared = 0;
  std::size_t peak = 0;
  std::istringstream(run.text) >> cost.outcome >> compared >> peak >> cost.kept >> cost.slabs;
  cost.compared_per_key = double(compared) / double(keys);
  cost.bytes_per_key = (double(peak) - double(bytes.size())) / double(keys);
  cost.file_per_key = double(bytes.size()) / double(keys);
  return cost;
}

// However many keys the index holds, at the root or in a conversation, the
// check's work and memory go by the key: it holds less than the file's size
// twice over beside it, and keeps nothing once it is done. Its work is
// counted, not timed: the comparisons of keys with one another, which
// sorting them makes n log n. From 20,000 keys to 320,000 the work per key
// then grows by log(320,000) / log(20,000), about 1.28; twice as much is
// allowed, which n log n meets whatever the sort's constant, and which
// comparing every pair (16 times as much per key) or even n^1.5 (4 times)
// does not.
TEST(HasSavedConversations, CostPerKeyStaysFlatAndNothingStaysAfter) {
  {
    TempDir warm;
    write_text(warm / "conversations.json", index_of(1));
    EXPECT_EQ(outcome(has_saved_conversations(warm.path())), "saved");
  }
  for (bool at_root : {false, true}) {
    SCOPED_TRACE(at_root ? "keys at the root" : "keys in a conversation");
    const CheckCost few = check_cost(20'000, at_root);
    const CheckCost many = check_cost(320'000, at_root);
    EXPECT_EQ(few.outcome, "saved");
    EXPECT_EQ(many.outcome, "saved");
    EXPECT_EQ(few.kept + many.kept, 0u);
    EXPECT_EQ(few.slabs + many.slabs, 0u);
    EXPECT_LE(many.bytes_per_key, few.bytes_per_key * 1.25)
        << few.bytes_per_key << " bytes a key, then " << many.bytes_per_key;
    EXPECT_LT(many.bytes_per_key, 2 * many.file_per_key) << many.file_per_key << " bytes of file a key";
    // The count sees the check's work: sorting 20,000 keys takes some 13
    // comparisons a key at the least.
    EXPECT_GT(few.compared_per_key, 1);
    EXPECT_LE(many.compared_per_key, few.compared_per_key * 2)
        << few.compared_per_key << " comparisons a key, then " << many.compared_per_key;
  }
}

}  // namespace
}  // namespace velmora::update
