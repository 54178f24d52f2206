#include "base/json/block_pool.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/concurrency/channel.hpp"

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace velmora::base {
namespace {

// A document of many small objects and texts, as the state files are.
std::string many_records(int count) {
  JsonList records;
  for (int i = 0; i < count; ++i) {
    records.push_back(JsonObject{{"id", JsonValue("record-" + std::to_string(i) + "-with-a-long-name")},
                                 {"size", JsonValue(i)},
                                 {"tags", JsonList{JsonValue("a"), JsonValue("b")}}});
  }
  return write_json(JsonValue(std::move(records)));
}

#define SKIP_WITHOUT_POOL() \
  if (!block_pool::kPooled) GTEST_SKIP() << "AddressSanitizer builds allocate every block on its own"

TEST(BlockPool, AFreedTreeServesTheNextParse) {
  SKIP_WITHOUT_POOL();
  const std::string document = many_records(20000);
  std::optional<JsonValue> tree = parse_json(document).value();
  tree.reset();
  const std::size_t slabs = block_pool::slabs_made();
  for (int round = 0; round < 3; ++round) {
    tree = parse_json(document).value();
    EXPECT_EQ(tree->as_list().size(), 20000u);
    tree.reset();
  }
  EXPECT_EQ(block_pool::slabs_made(), slabs);
}

TEST(BlockPool, BlocksFreedByAThreadThatEndedAreReused) {
  SKIP_WITHOUT_POOL();
  const std::string document = many_records(20000);
  std::optional<JsonValue> tree = parse_json(document).value();
  // Freed on another thread, which ends: its lists go to the shared store.
  std::thread([&] { tree.reset(); }).join();
  const std::size_t slabs = block_pool::slabs_made();
  std::thread([&] { tree = parse_json(document).value(); }).join();
  EXPECT_EQ(block_pool::slabs_made(), slabs);
  // Copies and moves across threads keep every value whole.
  JsonValue copy;
  std::thread([&] { copy = *tree; }).join();
  EXPECT_EQ(copy, *tree);
  tree.reset();
  EXPECT_EQ(write_json(copy), document);
}

// One long-lived thread parses, another frees: the freeing thread's lists
// go back to the shared store while it runs, so the pool does not grow with
// the number of documents handed over.
TEST(BlockPool, TreesHandedToAnotherThreadKeepThePoolFlat) {
  SKIP_WITHOUT_POOL();
  const std::string document = many_records(110);
  auto [sender, receiver] = make_channel<JsonValue>(2 * sizeof(JsonValue));
  std::vector<std::size_t> slabs_after;  // after 1,000, 2,000 and 4,000 documents
  std::thread freeing([&receiver] {
    while (receiver.receive()) {
    }
  });
  std::size_t handed = 0;
  for (const std::size_t until : {1000, 2000, 4000}) {
    for (; handed < until; ++handed) ASSERT_TRUE(sender.send(parse_json(document).value()));
    slabs_after.push_back(block_pool::slabs_made());
  }
  { auto done = std::move(sender); }
  freeing.join();
  const std::size_t first = slabs_after[1] - slabs_after[0];
  const std::size_t second = slabs_after[2] - slabs_after[1];
  // While the freeing thread kept every block it freed, the pool grew by
  // about 700 slabs for every 1,000 documents of this size.
  EXPECT_LE(first + second, 4u) << first << " then " << second << " slabs more";
}

}  // namespace
}  // namespace velmora::base
