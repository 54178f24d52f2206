// The updater context as the backend receives it in its environment.

#include "update/context/updater_context.hpp"

#include <gtest/gtest.h>

#include <string>

#include "context_fixture.hpp"

namespace velmora::update {
namespace {

using testing::valid_trust;

// Pins the exact JSON text: keys are sorted at each level, trust is nested whole, and
// bootstrapHash, though set, does not appear in the text.
TEST(DescribeUpdateContext, GoldenTexts) {
  const Trust trust = valid_trust();
  // platform and publicKey come from the fixture, so they are spliced in rather than written out.
  const std::string trust_text =
      R"({"allowInsecure":false,"baseUrl":"https://updates.example/desktop/","channel":"test",)"
      R"("keyId":"velmora-test-1","platform":")" +
      trust.platform + R"(","publicKey":")" + trust.publicKey + R"("})";
  struct Case {
    std::string name;
    std::string install;
    std::string data;
    std::string text;
  };
  const Case cases[] = {
      {"plain roots", "/opt/Velmora AI", "/home/ana/.local/share/VelmoraAI",
       R"({"dataRoot":"/home/ana/.local/share/VelmoraAI","installRoot":"/opt/Velmora AI","trust":)" + trust_text + "}"},
      {"backslashes and quotes are escaped", R"(C:\Program Files\"Velmora")", "D:\\data",
       R"({"dataRoot":"D:\\data","installRoot":"C:\\Program Files\\\"Velmora\"","trust":)" + trust_text + "}"},
      {"non-ASCII kept as UTF-8", "/opt/Вельмора", "/home/zoë/data",
       R"({"dataRoot":"/home/zoë/data","installRoot":"/opt/Вельмора","trust":)" + trust_text + "}"},
      {"install root not UTF-8", "/opt/\xff", "/home/a", "path contains invalid UTF-8 characters"},
      {"data root not UTF-8", "/opt/a", "/home/\xc3", "path contains invalid UTF-8 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterContext context;
    context.installRoot = c.install;
    context.dataRoot = c.data;
    context.trust = trust;
    context.bootstrapHash = std::string(64, 'a');
    auto text = describe_update_context(context);
    // On failure the error message stands in the text column, so one field covers both outcomes;
    // invalid UTF-8 in either root refuses the whole description.
    EXPECT_EQ(text ? *text : text.error(), c.text);
  }
}

}  // namespace
}  // namespace velmora::update
