#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace velmora {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> sum_two(char a, char b) {
  int x = TRY(parse_digit(a));
  int y = TRY(parse_digit(b));
  return x + y;
}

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

}  // namespace
}  // namespace velmora
