#include "base/json/block_pool.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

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

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_POOL() GTEST_SKIP() << "AddressSanitizer builds allocate every block on its own"
#else
#define SKIP_WITHOUT_POOL()
#endif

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

}  // namespace
}  // namespace velmora::base
