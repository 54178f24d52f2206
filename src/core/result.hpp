#pragma once
// The one error model of the program: an operation gives its value or one
// human-readable error text. Texts travel unchanged to the user (start-up
// error page, error files, last-attempt records), so they are never wrapped
// or decorated on the way up unless a caller's message says so.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

template <typename T>
using Result = std::expected<T, std::string>;

// An error result: `return fail("Invalid SHA256");`
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// Success for Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace velmora

// TRY(expr): evaluate a Result; on error return that error from the enclosing
// function (which must return some Result<U>), otherwise yield the value.
//   auto bytes = TRY(read_bounded_file(path, limit));
//   TRY(write_file_atomically(path, bytes));
#define TRY(...)                                                             \
  ({                                                                         \
    auto&& velmora_try_result_ = (__VA_ARGS__);                              \
    if (!velmora_try_result_)                                                \
      return ::std::unexpected<::std::string>(                               \
          ::std::move(velmora_try_result_).error());                         \
    ::std::move(velmora_try_result_).value();                                \
  })
