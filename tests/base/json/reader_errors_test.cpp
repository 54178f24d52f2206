// Every message of the reader with its exact text and position.
#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.hpp"

namespace velmora::base {
namespace {

// name labels each case in test output, through the naming function where the suite is
// instantiated.
struct ErrorCase {
  const char* name;
  std::string input;
  std::string error;
};

// Gives only opening brackets, with no closers, so the reader hits either the end of input or its
// nesting limit.
std::string nested(char open, std::size_t count) { return std::string(count, open); }

class ReaderErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ReaderErrors, StrictReaderGivesMessageAndPosition) {
  const ErrorCase& c = GetParam();
  // 1 << 20 is passed as the strict reader's second argument.
  auto result = parse_strict_json(c.input, 1 << 20);
  ASSERT_FALSE(result.has_value()) << "parsed: " << c.input;
  EXPECT_EQ(result.error(), c.error);
}

// parse_json takes no second argument and must give the same text for every case, except that it
// accepts repeated keys.
TEST_P(ReaderErrors, OrdinaryReaderGivesTheSameTextUnlessItIsADuplicate) {
  const ErrorCase& c = GetParam();
  auto result = parse_json(c.input);
  // The expected text alone decides whether a case is about duplicates.
  if (c.error.starts_with("Duplicate JSON key")) {
    // Repeated keys pass; the document may still fail later for another reason.
    if (!result) {
      // A document with a repeated key may still fail for another reason, such as the x in
      // "{\"a\":1,\"a\":x}", but never for the duplicate.
      EXPECT_FALSE(result.error().starts_with("Duplicate")) << result.error();
    }
    return;
  }
  ASSERT_FALSE(result.has_value()) << "parsed: " << c.input;
  EXPECT_EQ(result.error(), c.error);
}

const ErrorCase kErrorCases[] = {
    // End of input: the column is the length of the last line.
    {"Empty", "", "EOF while parsing a value at line 1 column 0"},
    {"OnlyWhitespace", "  \n ", "EOF while parsing a value at line 2 column 1"},
    {"OpenList", "[", "EOF while parsing a list at line 1 column 1"},
    {"ListAfterElement", "[1", "EOF while parsing a list at line 1 column 2"},
    {"ListAfterComma", "[1,", "EOF while parsing a value at line 1 column 3"},
    {"OpenObject", "{", "EOF while parsing an object at line 1 column 1"},
    {"ObjectAfterKey", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"ObjectAfterColon", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"ObjectAfterValue", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"ObjectAfterComma", "{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
    {"OpenString", "\"abc", "EOF while parsing a string at line 1 column 4"},
    {"StringAfterBackslash", "\"a\\", "EOF while parsing a string at line 1 column 3"},
    {"ShortHexEscape", "\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
    {"EndAfterLeadingSurrogate", "\"\\uD800", "EOF while parsing a string at line 1 column 7"},
    {"EndAfterSurrogateBackslash", "\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
    {"PartialLiteral", "nul", "EOF while parsing a value at line 1 column 3"},
    {"LoneMinus", "-", "EOF while parsing a value at line 1 column 1"},
    {"NoFractionDigitAtEnd", "1.", "EOF while parsing a value at line 1 column 2"},
    {"NoExponentDigitAtEnd", "1e", "EOF while parsing a value at line 1 column 2"},
    {"NoExponentDigitAfterSign", "1e+", "EOF while parsing a value at line 1 column 3"},
    {"Nested127OpenLists", nested('[', 127), "EOF while parsing a list at line 1 column 127"},

    // Unexpected bytes: the column of the offending byte.
    {"ByteOrderMark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"Comment", "/* */ 1", "expected value at line 1 column 1"},
    {"NoBreakSpace", "\xC2\xA0 1", "expected value at line 1 column 1"},
    {"PlusSign", "+1", "expected value at line 1 column 1"},
    {"LeadingDot", ".5", "expected value at line 1 column 1"},
    {"CapitalLiteral", "True", "expected value at line 1 column 1"},
    {"CommaFirstInList", "[,1]", "expected value at line 1 column 2"},
    {"WrongLiteralLetter", "tRue", "expected ident at line 1 column 2"},
    {"LiteralCutShort", "nulx", "expected ident at line 1 column 4"},
    {"NilIsNoLiteral", "nil", "expected ident at line 1 column 2"},
    {"MissingColon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"ListWithoutComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"VerticalTabInList", "[1\v]", "expected `,` or `]` at line 1 column 3"},
    {"ObjectWithoutComma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"ListClosedByBrace", "{\"a\":[1}", "expected `,` or `]` at line 1 column 8"},
    {"UnknownEscape", "\"\\x\"", "invalid escape at line 1 column 3"},
    {"BadHexDigitAtFourthCharacter", "\"\\u12g4\"", "invalid escape at line 1 column 7"},
    {"BadFirstHexDigit", "\"\\ug234\"", "invalid escape at line 1 column 7"},
    {"LeadingZero", "01", "invalid number at line 1 column 2"},
    {"NegativeLeadingZero", "-00", "invalid number at line 1 column 3"},
    {"MinusWithoutDigit", "-a", "invalid number at line 1 column 2"},
    {"MinusThenSpace", "- 1", "invalid number at line 1 column 2"},
    {"NoFractionDigit", "1.x", "invalid number at line 1 column 3"},
    {"FractionThenExponent", "1.e5", "invalid number at line 1 column 3"},
    {"NoExponentDigit", "1ex", "invalid number at line 1 column 3"},
    {"SignWithoutExponentDigit", "[1e-]", "invalid number at line 1 column 5"},
    // Out-of-range numbers are reported at their last byte.
    {"FloatTooLarge", "1e400", "number out of range at line 1 column 5"},
    {"NegativeFloatTooLarge", "[-1.5e309]", "number out of range at line 1 column 9"},
    {"IntegerTooLargeForAFloat", std::string(310, '9'), "number out of range at line 1 column 310"},
    // Invalid UTF-8 is reported at the closing quote.
    {"InvalidByte", "\"\xFF\"", "invalid unicode code point at line 1 column 3"},
    {"TruncatedSequence", "[\"ab\xC3\"]", "invalid unicode code point at line 1 column 6"},
    {"EncodedSurrogate", "\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
    {"OverlongSlash", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
    {"AboveUnicode", "\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
    {"TruncatedBeforeEscape", "\"\xC3\\u00A9\"", "invalid unicode code point at line 1 column 9"},
    {"ControlCharacter",
     "\"a\x01"
     "b\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"RawTab", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"RawNewLine", "[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"NonStringKey", "{1:2}", "key must be a string at line 1 column 2"},
    {"CommaFirstInObject", "{,}", "key must be a string at line 1 column 2"},
    {"NonStringSecondKey", "{\"a\":1,2}", "key must be a string at line 1 column 8"},
    {"LoneTrailingSurrogate", "\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"LeadingSurrogateThenNonTrailing", "\"\\uD800\\u0041\"",
     "lone leading surrogate in hex escape at line 1 column 13"},
    {"LeadingSurrogateThenTwoLeading", "\"\\uD800\\uD800\"",
     "lone leading surrogate in hex escape at line 1 column 13"},
    {"LeadingSurrogateThenQuote", "\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
    {"LeadingSurrogateThenOtherEscape", "\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
    {"LeadingSurrogateThenText", "\"\\uD800abc\"", "unexpected end of hex escape at line 1 column 8"},
    {"TrailingCommaInList", "[1,]", "trailing comma at line 1 column 4"},
    {"TrailingCommaInObject", "{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"TrailingCommaOnOwnLine", "[1,\n2,\n]", "trailing comma at line 3 column 1"},
    {"TrailingCharacters", "{\"a\":1} x", "trailing characters at line 1 column 9"},
    {"SecondValue", "1 2", "trailing characters at line 1 column 3"},
    {"ExtraBracket", "[1]]", "trailing characters at line 1 column 4"},
    {"NumberThenLetter", "12x", "trailing characters at line 1 column 3"},
    {"SecondFraction", "1.5.3", "trailing characters at line 1 column 4"},
    {"NulAfterValue", std::string("{}\0", 3), "trailing characters at line 1 column 3"},
    {"Nested128Lists", nested('[', 128), "recursion limit exceeded at line 1 column 128"},
    {"Nested128Objects",
     [] {
       std::string s;
       // Each pass adds five bytes, so the 128th '{' is byte 127 * 5 + 1 = 636, the column
       // expected for the limit.
       for (int i = 0; i < 128; ++i) s += "{\"k\":";
       return s;
     }(),
     "recursion limit exceeded at line 1 column 636"},
    {"Nested200Lists", nested('[', 200), "recursion limit exceeded at line 1 column 128"},
    // A line feed right before p puts the error at column 0 of the next line.
    {"ErrorRightAfterLineFeed", "{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
    // Repeated keys: after the key's closing quote, the whitespace that
    // follows and a closing brace.
    {"DuplicateKey", "{\"a\":1,\"a\":2}", "Duplicate JSON key at line 1 column 10"},
    {"DuplicateKeyViaEscape", "{\"a\":1,\"\\u0061\":2}", "Duplicate JSON key at line 1 column 15"},
    {"DuplicateKeyBeforeSpaceAndBrace", "{\"a\":1,\"a\" \n }", "Duplicate JSON key at line 2 column 2"},
    {"DuplicateKeyNested", "[{},{\"x\":{\"k\":1,\"k\" :2}}]", "Duplicate JSON key at line 1 column 20"},
    {"DuplicateKeyBeforeBadValue", "{\"a\":1,\"a\":x}", "Duplicate JSON key at line 1 column 10"},
};

// The name function makes each case's name its test name, so names must be unique identifiers made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ReaderErrors, testing::ValuesIn(kErrorCases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace velmora::base
