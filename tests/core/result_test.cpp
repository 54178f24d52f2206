/*
 * Exercises Result, whose error is a string, through small helpers built on parse_digit, which
 * fails with a text naming the rejected character. sum_two, check_even and unbox use TRY, which
 * unwraps a value or returns the error from the enclosing function, including for Result<void> and
 * move-only values. The tests check that TRY stops at the first failure and that and_then,
 * transform and or_else chain and keep the first error. They also check that a Result converts
 * from std::expected and between value types and compares by value or error.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace velmora {
namespace {

// Maps a character to its digit by subtracting '0', so '7' gives 7; anything outside '0'..'9'
// fails with the character appended, so 'x' gives "not a digit: x".
Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
  return c - '0';
}

// With 'x' and 'y' the first TRY already returns, so the error names x; with '1' and 'y' it is the
// second TRY that returns.
Result<int> sum_two(char a, char b) {
  int x = TRY(parse_digit(a));
  int y = TRY(parse_digit(b));
  return x + y;
}

// TRY also works in a function that returns no value: '4' passes, '5' fails with "odd", and 'z'
// passes parse_digit's error through unchanged.
Result<void> check_even(char c) {
  int v = TRY(parse_digit(c));
  if (v % 2 != 0) return fail("odd");
  return ok();
}

Result<std::unique_ptr<int>> boxed(int v) { return std::make_unique<int>(v); }

Result<int> unbox(int v) {
  std::unique_ptr<int> p = TRY(boxed(v));  // move-only values pass through TRY
  return *p;
}

TEST(Result, TryPassesValuesAndStopsAtTheFirstError) {
  EXPECT_EQ(sum_two('3', '4'), 7);
  EXPECT_EQ(sum_two('x', 'y').error(), "not a digit: x");
  EXPECT_EQ(sum_two('1', 'y').error(), "not a digit: y");
  EXPECT_TRUE(check_even('4').has_value());
  EXPECT_EQ(check_even('5').error(), "odd");
  EXPECT_EQ(check_even('z').error(), "not a digit: z");
  EXPECT_EQ(unbox(9), 9);
}

TEST(Result, ContinuationsChainAndKeepTheFirstError) {
  const auto doubled = [](int v) { return v * 2; };
  const auto halve_even = [](int v) -> Result<int> {
    if (v % 2 != 0) return fail("odd");
    return v / 2;
  };
  // '6' becomes 6, halves to 3 and doubles back to 6; with '7' halve_even fails, transform is
  // skipped and "odd" is what remains.
  EXPECT_EQ(parse_digit('6').and_then(halve_even).transform(doubled), 6);
  EXPECT_EQ(parse_digit('7').and_then(halve_even).transform(doubled).error(), "odd");
  EXPECT_EQ(parse_digit('x').and_then(halve_even).error(), "not a digit: x");
  // or_else runs only on an error: the 'x' failure is replaced by 0, while '4' keeps its value and
  // "unused" never appears.
  EXPECT_EQ(parse_digit('x').or_else([](const std::string&) -> Result<int> { return 0; }), 0);
  EXPECT_EQ(parse_digit('4').or_else([](const std::string&) -> Result<int> { return fail("unused"); }), 4);
  // On Result<void> continuations take no argument; check_even('3') fails, so the transform lambda
  // never runs.
  EXPECT_EQ(check_even('4').and_then([] { return parse_digit('1'); }), 1);
  EXPECT_EQ(check_even('3').transform([] { return 1; }).error(), "odd");
  // transform hands the move-only pointer over as an rvalue, so 5 comes back as 6.
  EXPECT_EQ(boxed(5).transform([](std::unique_ptr<int>&& p) { return *p + 1; }), 6);
}

TEST(Result, ConvertsFromExpectedAndBetweenValueTypes) {
  const std::expected<int, std::string> plain = 3;
  const Result<int> from_plain = plain;
  EXPECT_EQ(from_plain, 3);
  // A Result<int> converts to Result<long>, carrying 8 across as 8L or keeping the error text
  // unchanged.
  const Result<long> widened = parse_digit('8');
  EXPECT_EQ(widened, 8L);
  const Result<long> widened_error = parse_digit('?');
  EXPECT_EQ(widened_error.error(), "not a digit: ?");
  // Equality compares values when both succeed and error texts when both fail.
  EXPECT_EQ(parse_digit('2'), parse_digit('2'));
  EXPECT_NE(parse_digit('2'), parse_digit('3'));
  EXPECT_EQ(parse_digit('a'), Result<int>(fail("not a digit: a")));
}

}  // namespace
}  // namespace velmora
