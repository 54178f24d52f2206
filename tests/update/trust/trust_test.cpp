// The trust record's reader and the compiled-in record.

#include "update/trust/trust.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json/writer.hpp"
#include "update/trust/embedded_trust_text.hpp"

namespace velmora::update {
namespace {

// Checks that deserialize_trust reads a trust record either as a JSON object keyed by field name
// or as a six-element array in field order, and that each refusal carries the parser's exact text
// with line and column. Every accepted case must equal test_trust(). The embedded test compares
// the compiled-in text byte for byte with the file VELMORA_TRUST_FILE_PATH names, then checks
// load_embedded_trust against deserializing those bytes. test_key is the public key text the
// fixtures share.
const std::string test_key = "MCowBQYDK2VwAyEAqVNxYRdiRizyGgF36j+6PepOeTNWcY+yKUD1iQvmS1A=";

Trust test_trust() {
  // Arguments follow the array form's order: keyId, publicKey, channel, platform, baseUrl,
  // allowInsecure.
  return Trust{"velmora-test-1", test_key, "test", "linux-x64", "http://127.0.0.1:47113/updates/", true};
}

TEST(DeserializeTrust, Table) {
  const std::string object =
      R"({"keyId":"velmora-test-1","publicKey":")" + test_key +
      R"(","channel":"test","platform":"linux-x64","baseUrl":"http://127.0.0.1:47113/updates/","allowInsecure":true})";
  const std::string array =
      R"(["velmora-test-1",")" + test_key + R"(","test","linux-x64","http://127.0.0.1:47113/updates/",true])";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };  // empty: reads test_trust()
  // A missing field or wrong length is reported at the closing brace or bracket, so the
  // 13-character {"keyId":"k"} fails at column 13. A wrong type is reported one column past the
  // value, so {"keyId":5} fails at 11. Rows built from object or array derive their column from
  // the length, which test_key sets; the seven-element array is array.size() + 2 long and fails at
  // its final bracket.
  const Case cases[] = {
      {"object form", object, ""},
      {"array form in field order", array, ""},
      {"a seventh, unknown key", object.substr(0, object.size() - 1) + R"(,"mirror":[1,{}]})", ""},
      {"keys in another order, with whitespace",
       "{\n  \"allowInsecure\": true,\n  \"baseUrl\": \"http://127.0.0.1:47113/updates/\",\n"
       "  \"channel\": \"test\",\n  \"platform\": \"linux-x64\",\n  \"publicKey\": \"" +
           test_key + "\",\n  \"keyId\": \"velmora-test-1\"\n}\n",
       ""},
      {"missing field", R"({"keyId":"k"})", "missing field `publicKey` at line 1 column 13"},
      {"missing field in an indented text", "{\n  \"keyId\": \"k\"\n}\n",
       "missing field `publicKey` at line 3 column 1"},
      {"key id a number", R"({"keyId":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"allowInsecure a text", object.substr(0, object.size() - 5) + R"("yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column " + std::to_string(object.size() - 5 + 6)},
      {"array of five", R"(["a","b","c","d","e"])",
       "invalid length 5, expected struct Trust with 6 elements at line 1 column 21"},
      {"array of seven", array.substr(0, array.size() - 1) + ",1]",
       "invalid length 7, expected fewer elements in array at line 1 column " + std::to_string(array.size() + 2)},
      {"a number", "5", "invalid type: integer `5`, expected struct Trust at line 1 column 1"},
      {"not JSON", R"({"keyId":)", "EOF while parsing a value at line 1 column 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto trust = deserialize_trust(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(trust.has_value()) << trust.error();
      EXPECT_EQ(*trust, test_trust());
    } else {
      // An unexpected success compares the word read against the expected text, so the failure
      // still shows both.
      EXPECT_EQ(trust ? "read" : trust.error(), c.error);
    }
  }
}

// Reads the whole file unchanged; an unreadable path gives an empty string, which the embedded
// test refuses before comparing.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The compiled-in record is exactly the file the build setting names.
TEST(EmbeddedTrust, IsTheConfiguredFile) {
  const std::string bytes = file_bytes(VELMORA_TRUST_FILE_PATH);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(embedded_trust_text(), bytes);
  auto loaded = load_embedded_trust();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, *deserialize_trust(bytes));
}

// Keys are written in byte order rather than field order, so allowInsecure comes first and
// publicKey last.
TEST(TrustToValue, WritesKeysInBytewiseOrder) {
  EXPECT_EQ(base::write_json(trust_to_value(test_trust())),
            R"({"allowInsecure":true,"baseUrl":"http://127.0.0.1:47113/updates/","channel":"test",)"
            R"("keyId":"velmora-test-1","platform":"linux-x64","publicKey":")" +
                test_key + R"("})");
}

}  // namespace
}  // namespace velmora::update
