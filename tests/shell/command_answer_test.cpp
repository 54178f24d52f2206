// Bytes a command answers with (an image's pixels) reach the page as the
// same list of numbers a JSON value would give, and the answer costs
// memory in proportion to the bytes: no value is made for each byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/writer.hpp"
#include "context/context.hpp"
#include "fixtures/memory_probe.hpp"
#include "shell/command_bridge.hpp"

namespace velmora::shell {
namespace {

using base::JsonList;
using base::JsonValue;

std::string text_of(const std::vector<std::uint8_t>& body) { return std::string(body.begin(), body.end()); }

TEST(CommandAnswer, BytesAreWrittenAsTheListOfNumbersAValueWouldGive) {
  std::vector<std::uint8_t> every;
  for (int byte = 0; byte < 256; ++byte) every.push_back(std::uint8_t(byte));
  for (const std::vector<std::uint8_t>& bytes : {every, std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{7}}) {
    JsonList numbers;
    for (std::uint8_t byte : bytes) numbers.emplace_back(std::uint64_t(byte));
    const CommandAnswer answer = CommandAnswer::byte_list(bytes);
    ASSERT_TRUE(answer.written);
    EXPECT_EQ(text_of(*answer.written), base::write_json(JsonValue(std::move(numbers))));
  }
}

// The page's call through the bridge, answered by `handlers`.
webview::SchemeResponse call_from_page(const context::CommandAuthority& authority, const CommandHandlers& handlers,
                                       const std::string& command) {
  webview::SchemeRequest request;
  request.url = "ipc://localhost/" + command;
  request.method = "POST";
  request.headers = {{"Origin", "http://127.0.0.1:4173"}, {"Content-Type", "application/json"}};
  request.window_label = "main";
  request.body = {'{', '}'};
  return answer_bridge_request(webview::App(), authority, handlers, request);
}

TEST(CommandAnswer, TheMemoryOfAByteAnswerGrowsWithTheBytesAtMostFourfold) {
  auto context = context::create_context_on_thread(context::frontend_assets());
  ASSERT_TRUE(context) << context.error();
  constexpr std::uint64_t kMiB = 1024 * 1024;
  for (std::uint64_t size : {1 * kMiB, 4 * kMiB, 16 * kMiB}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> pixels(size);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(100 + i % 156);
    CommandHandlers handlers{{"plugin:image|rgba", [&](const Invocation&) -> Result<CommandAnswer> {
                                return CommandAnswer::byte_list(pixels);
                              }}};
    // A tree of values would need 16 bytes a byte before any text is
    // written; the child may not take that much.
    const auto run = velmora::testing::run_with_address_headroom(8 * size + 64 * kMiB, [&] {
      const webview::SchemeResponse response = call_from_page(*context->authority, handlers, "plugin:image|rgba");
      const std::string head = text_of({response.body.begin(), response.body.begin() + 8});
      return std::to_string(response.status) + " " + std::to_string(response.body.size()) + " " + head;
    });
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.text, "200 " + std::to_string(4 * size + 1) + " [100,101");
    EXPECT_LE(run.peak_rise, 4 * size + 4 * kMiB);
  }
}

}  // namespace
}  // namespace velmora::shell
