#include "base/json/repeated_keys.hpp"

#include <algorithm>

#if VELMORA_TEST_HOOKS
#include <atomic>
#endif

namespace velmora::base {
namespace {

using Keys = std::deque<RepeatedKeys::Key>;

#if VELMORA_TEST_HOOKS
std::atomic<std::uint64_t> comparisons_made{0};
#endif

// The comparisons of one close, added to the tests' count when it ends; a
// build without test hooks counts nothing.
class Comparisons {
 public:
#if VELMORA_TEST_HOOKS
  ~Comparisons() { comparisons_made.fetch_add(made_, std::memory_order_relaxed); }
  void count() { ++made_; }

 private:
  std::uint64_t made_ = 0;
#else
  void count() {}
#endif
};

// The place of the first key of a run with one hash, in document order,
// whose text an earlier key of the run has.
std::optional<std::size_t> first_repeat_in(Keys::iterator begin, Keys::iterator end,
                                           const RepeatedKeys::TextAt& text_at, Comparisons& compared) {
  std::string left;
  std::string right;
  // Nearly always the texts are the same, and the second key is the answer.
  compared.count();
  if (text_at(begin[0].place, left) == text_at(begin[1].place, right)) return begin[1].place;
  // Different texts that share a hash: only their order finds the repeats.
  std::sort(begin, end, [&](const RepeatedKeys::Key& a, const RepeatedKeys::Key& b) {
    compared.count();
    const int order = text_at(a.place, left).compare(text_at(b.place, right));
    return order != 0 ? order < 0 : a.place < b.place;
  });
  std::optional<std::size_t> repeat;
  for (auto key = begin; key + 1 != end; ++key) {
    const std::size_t place = key[1].place;
    if (repeat && place >= *repeat) continue;
    compared.count();
    if (text_at(key[0].place, left) == text_at(place, right)) repeat = place;
  }
  return repeat;
}

}  // namespace

void RepeatedKeys::add(std::string_view text, std::size_t place) { keys_.push_back({hash_(text), place}); }

std::optional<std::size_t> RepeatedKeys::close(std::size_t mark, const TextAt& text_at) {
  Comparisons compared;
  const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(mark);
  std::sort(first, keys_.end(), [&](const Key& a, const Key& b) {
    compared.count();
    return a.hash != b.hash ? a.hash < b.hash : a.place < b.place;
  });
  std::optional<std::size_t> repeat;
  for (auto run = first; run != keys_.end();) {
    const auto run_end = std::find_if(run, keys_.end(), [&](const Key& key) {
      compared.count();
      return key.hash != run->hash;
    });
    if (run_end - run > 1) {
      const std::optional<std::size_t> found = first_repeat_in(run, run_end, text_at, compared);
      if (found && (!repeat || *found < *repeat)) repeat = found;
    }
    run = run_end;
  }
  keys_.erase(first, keys_.end());
  return repeat;
}

#if VELMORA_TEST_HOOKS
std::uint64_t test_counts::key_comparisons() { return comparisons_made.load(std::memory_order_relaxed); }
#endif

}  // namespace velmora::base
