#pragma once
// The one error model of the program: an operation gives its value or one
// human-readable error text. Texts travel unchanged to the user (start-up
// error page, error files, last-attempt records), so they are never wrapped
// or decorated on the way up unless a caller's message says so.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velmora {

template <typename T>
class Result;

namespace result_detail {

template <typename R>
struct is_result : std::false_type {};
template <typename T>
struct is_result<Result<T>> : std::true_type {};

// The value a continuation is handed: nothing for Result<void>.
template <typename F, typename Self>
constexpr decltype(auto) invoke_on_value(F&& f, Self&& self) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<Self>::value_type>)
    return std::invoke(std::forward<F>(f));
  else
    return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
}

template <typename F, typename Self>
using value_call_t = decltype(invoke_on_value(std::declval<F>(), std::declval<Self>()));

}  // namespace result_detail

// std::expected<T, std::string> that may not be dropped: a discarded Result is
// an error nobody looked at, so the compiler flags it. Everything std::expected
// offers still works; the continuations below keep handing back Result, so a
// chain stays [[nodiscard]] to its end.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using base = std::expected<T, std::string>;

 public:
  using base::base;
  constexpr Result() = default;
  constexpr Result(const base& other) : base(other) {}
  constexpr Result(base&& other) : base(std::move(other)) {}

  // f(value) -> Result<U>; an error passes through unchanged.
  template <typename F>
  constexpr auto and_then(F&& f) & {
    return and_then_of(*this, std::forward<F>(f));
  }
  template <typename F>
  constexpr auto and_then(F&& f) const& {
    return and_then_of(*this, std::forward<F>(f));
  }
  template <typename F>
  constexpr auto and_then(F&& f) && {
    return and_then_of(std::move(*this), std::forward<F>(f));
  }

  // f(value) -> U, giving Result<U>; an error passes through unchanged.
  template <typename F>
  constexpr auto transform(F&& f) & {
    return transform_of(*this, std::forward<F>(f));
  }
  template <typename F>
  constexpr auto transform(F&& f) const& {
    return transform_of(*this, std::forward<F>(f));
  }
  template <typename F>
  constexpr auto transform(F&& f) && {
    return transform_of(std::move(*this), std::forward<F>(f));
  }

  // f(error) -> Result<T>; a value passes through unchanged.
  template <typename F>
  constexpr Result or_else(F&& f) & {
    return or_else_of(*this, std::forward<F>(f));
  }
  template <typename F>
  constexpr Result or_else(F&& f) const& {
    return or_else_of(*this, std::forward<F>(f));
  }
  template <typename F>
  constexpr Result or_else(F&& f) && {
    return or_else_of(std::move(*this), std::forward<F>(f));
  }

 private:
  template <typename Self, typename F>
  static constexpr auto and_then_of(Self&& self, F&& f) {
    using Next = std::remove_cvref_t<result_detail::value_call_t<F, Self>>;
    static_assert(result_detail::is_result<Next>::value, "and_then: the continuation must return a Result");
    if (!self) return Next(std::unexpect, std::forward<Self>(self).error());
    return Next(result_detail::invoke_on_value(std::forward<F>(f), std::forward<Self>(self)));
  }

  template <typename Self, typename F>
  static constexpr auto transform_of(Self&& self, F&& f) {
    using U = std::remove_cv_t<result_detail::value_call_t<F, Self>>;
    if (!self) return Result<U>(std::unexpect, std::forward<Self>(self).error());
    if constexpr (std::is_void_v<U>) {
      result_detail::invoke_on_value(std::forward<F>(f), std::forward<Self>(self));
      return Result<U>();
    } else {
      return Result<U>(result_detail::invoke_on_value(std::forward<F>(f), std::forward<Self>(self)));
    }
  }

  template <typename Self, typename F>
  static constexpr Result or_else_of(Self&& self, F&& f) {
    if (self) return Result(std::forward<Self>(self));
    return Result(std::invoke(std::forward<F>(f), std::forward<Self>(self).error()));
  }
};

// Without this, comparing two Results would pick std::expected's "compare
// with a value" overload and compare the value with a Result. A template, so
// that a plain value on one side is never converted into a Result (comparing
// with a value stays std::expected's own).
template <typename T>
constexpr bool operator==(const Result<T>& a, const Result<T>& b) {
  return static_cast<const std::expected<T, std::string>&>(a) == static_cast<const std::expected<T, std::string>&>(b);
}

// An error result: `return fail("Invalid SHA256");`
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

// Success for Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace velmora

// TRY(expr): evaluate a Result; on error return that error from the enclosing
// function (which must return some Result<U>), otherwise yield the value.
//   auto bytes = TRY(read_bounded_file(path, limit));
//   TRY(write_file_atomically(path, bytes));
#define TRY(...)                                                                                                 \
  ({                                                                                                             \
    auto&& velmora_try_result_ = (__VA_ARGS__);                                                                  \
    if (!velmora_try_result_) return ::std::unexpected<::std::string>(::std::move(velmora_try_result_).error()); \
    ::std::move(velmora_try_result_).value();                                                                    \
  })
