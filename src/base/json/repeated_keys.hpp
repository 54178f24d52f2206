#pragma once
// Finds a key repeated within one object for a read that keeps no document.
// Each key of the objects that stand open is kept as the hash of its text and
// its place in the document, 16 bytes however long the key is; the keys of
// an object are compared when it closes, by sorting them on hash and place.
// A text is looked at again only where two hashes agree, and sorted by only
// where texts that differ share a hash, so the check takes n log n steps
// whatever the keys are. The keys of an inner object are gone before its
// outer object closes, so one list serves them all, and it goes back to the
// heap with the check.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::base {

class RepeatedKeys {
 public:
  using Hash = std::size_t (*)(std::string_view text);
  static std::size_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }
  // Tests pass a weaker `hash`, so that texts that differ share one.
  explicit RepeatedKeys(Hash hash = hash_text) : hash_(hash) {}

  // The text of the key at `place` once more: a view into the document, or
  // into `storage`.
  using TextAt = std::function<std::string_view(std::size_t place, std::string& storage)>;

  // Where the keys of an object opened now begin.
  std::size_t open() const { return keys_.size(); }
  // A key of the innermost open object: its text, and its place, which grows
  // through the document.
  void add(std::string_view text, std::size_t place);
  // Drops the keys added since `mark` and returns the place of the first of
  // them, in document order, whose text an earlier one of them has.
  std::optional<std::size_t> close(std::size_t mark, const TextAt& text_at);

  struct Key {
    std::size_t hash;
    std::size_t place;
  };

 private:
  // Grows without moving what it holds, so a large object never needs its
  // keys twice over.
  std::deque<Key> keys_;
  Hash hash_;
};

}  // namespace velmora::base

#if VELMORA_TEST_HOOKS
namespace velmora::base::test_counts {

// Tests: how many times two keys have been compared so far in this process,
// by hash and place or by text, in every check of every thread: the work of
// the check, which the tests weigh against the number of keys.
std::uint64_t key_comparisons();

}  // namespace velmora::base::test_counts
#endif
