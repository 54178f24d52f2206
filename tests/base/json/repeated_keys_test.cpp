// The repeated-key check of the outline reader, also where texts that differ
// share a hash: its answer is the first key, in document order, whose text
// an earlier key of the same object has.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/repeated_keys.hpp"

namespace velmora::base {
namespace {

std::size_t one_hash(std::string_view) { return 7; }
std::size_t first_byte(std::string_view text) { return text.empty() ? 0 : static_cast<unsigned char>(text[0]); }

// The answer found by comparing each key with every key before it.
std::optional<std::size_t> first_repeat(const std::vector<std::string>& keys) {
  for (std::size_t later = 1; later < keys.size(); ++later)
    for (std::size_t earlier = 0; earlier < later; ++earlier)
      if (keys[earlier] == keys[later]) return later;
  return std::nullopt;
}

// The keys of one object; each key's place is its index.
std::optional<std::size_t> checked(RepeatedKeys& check, const std::vector<std::string>& keys) {
  const std::size_t mark = check.open();
  for (std::size_t place = 0; place < keys.size(); ++place) check.add(keys[place], place);
  return check.close(mark, [&](std::size_t place, std::string&) { return std::string_view(keys[place]); });
}

TEST(RepeatedKeys, FindsTheFirstRepeatWhateverTheHashes) {
  std::vector<std::string> falling;
  for (int i = 999; i >= 0; --i) falling.push_back("k" + std::to_string(i));
  std::vector<std::string> falling_with_repeats = falling;
  falling_with_repeats.insert(falling_with_repeats.begin() + 700, "k3");
  falling_with_repeats.insert(falling_with_repeats.begin() + 600, "k500");
  const std::vector<std::string> cases[] = {
      {},
      {"a"},
      {"a", "a"},
      {"b", "a", "c", "a", "b"},
      {"ab", "ac", "ad", "ac", "ab"},
      {"ab", "ba", "ab", "ba"},
      {"x", "", "y", ""},
      {"a", "ab", "abc", "b", "bc"},
      falling,
      falling_with_repeats,
  };
  for (RepeatedKeys::Hash hash : {&RepeatedKeys::hash_text, &one_hash, &first_byte}) {
    RepeatedKeys check(hash);
    for (const auto& keys : cases) {
      EXPECT_EQ(checked(check, keys), first_repeat(keys))
          << keys.size() << " keys from " << (keys.empty() ? "" : keys[0]);
    }
  }
}

TEST(RepeatedKeys, TheKeysOfAnInnerObjectAreItsOwn) {
  const std::vector<std::string> texts = {"a", "b", "a", "a", "b"};
  const auto text_at = [&](std::size_t place, std::string&) { return std::string_view(texts[place]); };
  RepeatedKeys check(&one_hash);
  const std::size_t outer = check.open();
  check.add(texts[0], 0);
  check.add(texts[1], 1);
  const std::size_t inner = check.open();
  check.add(texts[2], 2);
  check.add(texts[3], 3);
  EXPECT_EQ(check.close(inner, text_at), 3u);
  EXPECT_EQ(check.open(), inner);
  check.add(texts[4], 4);
  EXPECT_EQ(check.close(outer, text_at), 4u);
  EXPECT_EQ(check.open(), 0u);
}

// Texts are read again only where two hashes agree: never for keys whose
// texts differ under the real hash, and n log n times when every key shares
// one hash, as crafted keys could. From 2,000 keys to 32,000 the reads per
// key then grow by log(32,000) / log(2,000), about 1.36; comparing every
// pair would make them 16 times as many.
TEST(RepeatedKeys, TextsAreReadAgainOnlyWhereHashesAgree) {
  const auto reads_per_key = [](RepeatedKeys::Hash hash, std::size_t count) {
    std::vector<std::string> keys;
    for (std::size_t i = count; i > 0; --i) keys.push_back("k" + std::to_string(i));
    RepeatedKeys check(hash);
    const std::size_t mark = check.open();
    for (std::size_t place = 0; place < keys.size(); ++place) check.add(keys[place], place);
    std::size_t reads = 0;
    const auto text_at = [&](std::size_t place, std::string&) {
      ++reads;
      return std::string_view(keys[place]);
    };
    EXPECT_EQ(check.close(mark, text_at), std::nullopt);
    return double(reads) / double(count);
  };
  EXPECT_EQ(reads_per_key(&RepeatedKeys::hash_text, 32'000), 0);
  const double few = reads_per_key(&one_hash, 2'000);
  const double many = reads_per_key(&one_hash, 32'000);
  EXPECT_GT(few, 1);
  EXPECT_LE(many, few * 2) << few << " reads a key, then " << many;
}

}  // namespace
}  // namespace velmora::base
