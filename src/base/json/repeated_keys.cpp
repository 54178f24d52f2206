#include "base/json/repeated_keys.hpp"

#include <algorithm>

namespace velmora::base {
namespace {

using Keys = std::deque<RepeatedKeys::Key>;

// The place of the first key of a run with one hash, in document order,
// whose text an earlier key of the run has.
std::optional<std::size_t> first_repeat_in(Keys::iterator begin, Keys::iterator end,
                                           const RepeatedKeys::TextAt& text_at) {
  std::string left;
  std::string right;
  // Nearly always the texts are the same, and the second key is the answer.
  if (text_at(begin[0].place, left) == text_at(begin[1].place, right)) return begin[1].place;
  // Different texts that share a hash: only their order finds the repeats.
  std::sort(begin, end, [&](const RepeatedKeys::Key& a, const RepeatedKeys::Key& b) {
    const int order = text_at(a.place, left).compare(text_at(b.place, right));
    return order != 0 ? order < 0 : a.place < b.place;
  });
  std::optional<std::size_t> repeat;
  for (auto key = begin; key + 1 != end; ++key) {
    const std::size_t place = key[1].place;
    if ((!repeat || place < *repeat) && text_at(key[0].place, left) == text_at(place, right)) repeat = place;
  }
  return repeat;
}

}  // namespace

void RepeatedKeys::add(std::string_view text, std::size_t place) { keys_.push_back({hash_(text), place}); }

std::optional<std::size_t> RepeatedKeys::close(std::size_t mark, const TextAt& text_at) {
  const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(mark);
  std::sort(first, keys_.end(),
            [](const Key& a, const Key& b) { return a.hash != b.hash ? a.hash < b.hash : a.place < b.place; });
  std::optional<std::size_t> repeat;
  for (auto run = first; run != keys_.end();) {
    const auto run_end = std::find_if(run, keys_.end(), [&](const Key& key) { return key.hash != run->hash; });
    if (run_end - run > 1) {
      const std::optional<std::size_t> found = first_repeat_in(run, run_end, text_at);
      if (found && (!repeat || *found < *repeat)) repeat = found;
    }
    run = run_end;
  }
  keys_.erase(first, keys_.end());
  return repeat;
}

}  // namespace velmora::base
