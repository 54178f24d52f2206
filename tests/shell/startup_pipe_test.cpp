/*
 * Tests the backend startup pipe: a reader turns a child's output into bounded, trimmed lines and
 * passes them through a byte-bounded queue to a receiver. Other pieces keep the newest diagnostic
 * bytes, append them to error texts, and parse and validate the startup record with its loopback
 * URL. Input comes from pipes whose write end is fed from another thread and then closed, so each
 * reader sees the end of input. Each items_for case ends with a failure item once the pipe closes.
 */
#include "backend/startup_pipe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/basics/pipe_io.hpp"

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;

// A pipe whose write end receives `bytes` from a thread and then closes.
platform::UniqueFd pipe_carrying(std::string bytes) {
  auto ends = platform::make_pipe();
  EXPECT_TRUE(ends);
  // The write end moves into the detached thread and closes when the thread finishes, which gives
  // the reader end of input; write errors are ignored.
  std::thread([write = std::move(ends->second), bytes = std::move(bytes)] {
    (void)platform::write_all(write, bytes);
  }).detach();
  return std::move(ends->first);
}

// Renders a message kind as a prefix, so the test tables compare plain strings.
std::string kind_name(backend::StartupPipeMessage::Kind kind) {
  switch (kind) {
    case backend::StartupPipeMessage::Kind::line: return "line:";
    case backend::StartupPipeMessage::Kind::skipped: return "skipped:";
    case backend::StartupPipeMessage::Kind::failure: return "failure:";
  }
  // Reached only for a value outside the three listed kinds.
  return "?";
}

// Every item the stdout reader sends for `bytes`, rendered "line:...",
// "skipped:..." or "failure:...".
std::vector<std::string> items_for(std::string bytes) {
  // Receives until receive returns nothing, which happens once the reader finishes and the channel
  // disconnects.
  auto receiver = backend::spawn_startup_pipe_reader(pipe_carrying(std::move(bytes)));
  EXPECT_TRUE(receiver);
  std::vector<std::string> items;
  while (auto item = receiver->receive()) items.push_back(kind_name(item->kind) + item->text);
  return items;
}

const std::string kClosed = "failure:backend closed its startup pipe before becoming ready";
const std::string kTooLong = "skipped:failed to read bounded backend startup pipe: line exceeds bounded reader limit";

// A line may hold 65536 bytes. Exactly that many is delivered, while one more byte, even a CR
// before the newline, produces a skipped item. Lines are trimmed of ASCII and Unicode white space,
// blank lines vanish, a last line without a newline is still delivered, and ill-formed bytes
// become U+FFFD.
TEST(ReadStartupPipe, LinesAndTheFinalFailure) {
  std::string at_limit(65536, 'a');
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> items;
  } cases[] = {
      {"two lines", "one\ntwo\n", {"line:one", "line:two", kClosed}},
      {"CRLF and blank lines", "a\r\n\r\n \t \n\nb\r\n", {"line:a", "line:b", kClosed}},
      {"last line without newline", "x\ny", {"line:x", "line:y", kClosed}},
      {"nothing at all", "", {kClosed}},
      {"Unicode white space trimmed", "\xC2\xA0\xE3\x80\x80 mid dle \xE2\x80\xA8\n", {"line:mid dle", kClosed}},
      {"ill-formed bytes replaced",
       "a\xFF"
       "b\xE2\x82z\n",
       {"line:a\xEF\xBF\xBD"
        "b\xEF\xBF\xBDz",
        kClosed}},
      {"exactly the limit", at_limit + "\n", {"line:" + at_limit, kClosed}},
      // A line over the limit is skipped to its newline and reading goes on.
      {"one byte over, then a record",
       "ok\n" + at_limit + "a\n{\"type\":\"apply\"}\n",
       {"line:ok", kTooLong, "line:{\"type\":\"apply\"}", kClosed}},
      {"far over, across many reads", std::string(1 << 20, 'x') + "\nnext\n", {kTooLong, "line:next", kClosed}},
      {"two over in a row", at_limit + "ab\n" + at_limit + "cd\nlast", {kTooLong, kTooLong, "line:last", kClosed}},
      {"over without newline", at_limit + "a", {kTooLong, kClosed}},
      {"CR counts toward the limit", at_limit + "\r\n", {kTooLong, kClosed}},
  };
  for (auto& c : cases) EXPECT_EQ(items_for(c.bytes), c.items) << c.name;
}

// A child printing faster than its lines are taken: the queue between the
// reader and the receiver never holds more than its bound, however much the
// child prints, and every line arrives, in order. The bound holds back the
// writer, not the lines.
TEST(ReadStartupPipe, QueueStaysWithinItsBoundWhileTheInputGrows) {
  // About 1 KB per line, so even 4000 lines (about 4 MB) far exceed what the pipe and the queue
  // can hold.
  for (std::size_t lines : {4000u, 32000u}) {
    auto ends = platform::make_pipe();
    ASSERT_TRUE(ends);
    const std::string padding(1000, 'p');
    std::thread writer([write = std::move(ends->second), lines, &padding] {
      std::string chunk;
      for (std::size_t i = 0; i < lines; ++i) {
        chunk += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + padding + "\"}\n";
        // Gathers lines into writes of at least 64 KiB, flushing the final partial batch, so the
        // writer outpaces the receiver.
        if (chunk.size() < 65536 && i + 1 < lines) continue;
        // Stops writing once a write fails.
        if (!platform::write_all(write, chunk)) return;
        chunk.clear();
      }
    });
    auto receiver = backend::spawn_startup_pipe_reader(std::move(ends->first));
    ASSERT_TRUE(receiver);
    // The receiver takes nothing until the reader has filled the queue past
    // half its bound: the writer has far more to say than the pipe and the
    // queue hold, so from then on it waits for the receiver, however fast
    // or slow the machine is.
    const auto patience = std::chrono::steady_clock::now() + 120s;
    // Waits up to 120 seconds for the reader to queue more than half of kStartupQueueBytes before
    // anything is taken.
    while (receiver->peak_queued_bytes() <= backend::kStartupQueueBytes / 2 &&
           std::chrono::steady_clock::now() < patience)
      std::this_thread::sleep_for(1ms);
    std::size_t received = 0;
    bool in_order = true;
    while (auto item = receiver->receive()) {
      // The closing failure item, or any other non-line item, ends the count.
      if (item->kind != backend::StartupPipeMessage::Kind::line) break;
      // Each line must start with its own index, which checks both order and that no line was
      // lost.
      in_order = in_order && item->text.starts_with("{\"n\":" + std::to_string(received) + ",");
      ++received;
    }
    // The join comes after draining, since the writer finishes only once its lines have been
    // taken.
    writer.join();
    EXPECT_EQ(received, lines);
    EXPECT_TRUE(in_order);
    EXPECT_LE(receiver->peak_queued_bytes(), backend::kStartupQueueBytes) << lines << " lines";
    EXPECT_GT(receiver->peak_queued_bytes(), backend::kStartupQueueBytes / 2) << "the reader did outrun the receiver";
  }
}

// After the receiver is dropped, the reader must keep draining and discarding input. Otherwise the
// pipe fills and the final write cannot complete.
TEST(ReadStartupPipe, ReadsOnToTheEndOnceItsReceiverIsGone) {
  auto ends = platform::make_pipe();
  ASSERT_TRUE(ends);
  auto receiver = backend::spawn_startup_pipe_reader(std::move(ends->first));
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(platform::write_all(ends->second, "first\n"));
  EXPECT_EQ(receiver->receive()->text, "first");
  { auto dropped = std::move(*receiver); }
  // Far more than the pipe and the queue hold: the writes go through only
  // when the reader still drains the pipe.
  std::string lines;
  // 4 << 20 is 4194304 copies of "x\n", so 8 MiB are written.
  for (int i = 0; i < (4 << 20); ++i) lines += "x\n";
  EXPECT_TRUE(platform::write_all(ends->second, lines));
}

// read_bounded_line yields a line, an empty optional at end of input, or an error text built from
// the OS error.
TEST(ReadBoundedLine, NoneAtEndAndIoErrorText) {
  backend::BufferedPipeReader reader(pipe_carrying("a\n"));
  auto first = backend::read_bounded_line(reader, 10);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "a");
  auto end = backend::read_bounded_line(reader, 10);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // A default UniqueFd holds no descriptor, so reading fails with error 9.
  backend::BufferedPipeReader closed{platform::UniqueFd()};
  auto error = backend::read_bounded_line(closed, 10);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "Bad file descriptor (os error 9)");
}

// The tail keeps the last 16384 bytes. With 40000 bytes written, it keeps the text from offset
// 23616 on, while shorter input is kept whole.
TEST(ReadBackendDiagnostics, KeepsTheNewestBytes) {
  std::string written;
  // Appends numbered lines until there are at least 40000 bytes, then cuts the text to exactly
  // 40000.
  for (int i = 0; written.size() < 40000; ++i) written += "line " + std::to_string(i) + "\n";
  written.resize(40000);
  struct Case {
    std::string bytes;
    std::string tail;
  } cases[] = {
      {written, written.substr(40000 - 16384)},
      {"short\n", "short\n"},
      {"", ""},
  };
  for (auto& c : cases) {
    auto tail = backend::make_diagnostic_tail();
    backend::read_backend_diagnostics(pipe_carrying(c.bytes), tail);
    EXPECT_EQ(**tail->lock(), c.tail);
  }
}

// A tail that is blank after trimming adds nothing. Otherwise the trimmed tail follows a newline
// and "Backend diagnostic: ", with ill-formed bytes replaced by U+FFFD. The tail itself is left
// unchanged, so a second call gives the same text.
TEST(AppendBackendDiagnostic, AddsTheTrimmedTailOrNothing) {
  struct Case {
    std::string tail;
    std::string result;
  } cases[] = {
      {"", "start failed"},
      {" \n\t ", "start failed"},
      {"  boom\n", "start failed\nBackend diagnostic: boom"},
      {"\x80\x80rest of text", "start failed\nBackend diagnostic: \xEF\xBF\xBD\xEF\xBF\xBDrest of text"},
  };
  for (auto& c : cases) {
    auto tail = backend::make_diagnostic_tail();
    **tail->lock() = c.tail;
    EXPECT_EQ(backend::append_backend_diagnostic("start failed", tail), c.result);
    EXPECT_EQ(backend::append_backend_diagnostic("start failed", tail), c.result) << "the tail is kept";
  }
  // This lock is poisoned by the thrown int, so the tail is ignored and only the base message
  // comes back.
  auto broken = backend::make_diagnostic_tail();
  **broken->lock() = "text";
  try {
    auto held = broken->lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(backend::append_backend_diagnostic("start failed", broken), "start failed");
}

// The record must be a JSON object whose "type" is a string and matches case-sensitively. With
// duplicate keys the last "type" counts. "ready" needs a URL that passes validation. For "error",
// a message is kept untrimmed only when it is a string that is not blank; otherwise a fixed text
// replaces it. Lines over 65536 bytes are refused before parsing.
TEST(ParseStartupRecord, EveryRecordShape) {
  const std::string url_shape = "backend startup URL must be an unauthenticated http://127.0.0.1:<ephemeral-port>/ URL";
  struct Case {
    std::string line;
    std::string outcome;  // "ready:<url>", "error:<message>" or the failure text
  } cases[] = {
      {R"({"type":"ready","url":"http://127.0.0.1:43123/"})", "ready:http://127.0.0.1:43123/"},
      {R"(  {"type":"ready","url":"http://127.0.0.1:43123","extra":[1]}  )", "ready:http://127.0.0.1:43123/"},
      {R"({"type":"error","url":"http://127.0.0.1:5/","type":"ready"})", "ready:http://127.0.0.1:5/"},
      {R"({"type":"error","message":"port busy"})", "error:port busy"},
      {R"({"type":"error","message":"  spaced  "})", "error:  spaced  "},
      {R"({"type":"error"})", "error:backend startup failed"},
      {R"({"type":"error","message":"   "})", "error:backend startup failed"},
      {R"({"type":"error","message":""})", "error:backend startup failed"},
      {R"({"type":"error","message":7})", "error:backend startup failed"},
      {R"({"type":"READY","url":"http://127.0.0.1:1/"})", "unexpected backend startup record type: READY"},
      {R"({"type":"apply"})", "unexpected backend startup record type: apply"},
      {R"({"type":1})", "backend startup record did not contain a type"},
      {R"({"url":"http://127.0.0.1:1/"})", "backend startup record did not contain a type"},
      {R"([{"type":"ready"}])", "backend startup record must be a JSON object"},
      {R"("ready")", "backend startup record must be a JSON object"},
      {R"({"type":"ready"})", "backend ready record did not contain a URL"},
      {R"({"type":"ready","url":null})", "backend ready record did not contain a URL"},
      {R"({"type":"ready","url":"http://localhost:1/"})", url_shape},
      {R"({"type":"ready","url":"http://127.0.0.1:99999/"})",
       "backend returned an invalid startup URL: invalid URL: port out of range"},
      {std::string(65537, ' '), "backend startup record exceeded the 64 KiB limit"},
  };
  for (auto& c : cases) {
    auto record = backend::parse_startup_record(c.line);
    // Folds the three possible results into one string to compare with the table.
    std::string outcome = !record                                               ? record.error()
                          : record->kind == backend::StartupRecord::Kind::ready ? "ready:" + record->url
                                                                                : "error:" + record->message;
    EXPECT_EQ(outcome, c.outcome) << c.line.substr(0, 80);
  }
  // Bytes that are not UTF-8 (a lone lead byte, a sequence cut short, the
  // start of one that would decode to a space) are read only as far as they
  // go, and fail in the JSON reader.
  for (std::string line : {"{not json", "\xC3", "\xE2\x80", " \xE2\x80", "{\"type\":\"ready\"}\xE2"}) {
    auto invalid = backend::parse_startup_record(line);
    ASSERT_FALSE(invalid) << line;
    EXPECT_TRUE(invalid.error().starts_with("backend startup record was not valid JSON: ")) << invalid.error();
    // The error must carry the JSON reader's own detail after the fixed prefix.
    EXPECT_GT(invalid.error().size(), std::string("backend startup record was not valid JSON: ").size());
  }
}

TEST(ValidateStartupUrl, OnlyPlainLoopbackHttpOnAnEphemeralPort) {
  const std::string shape = "backend startup URL must be an unauthenticated http://127.0.0.1:<ephemeral-port>/ URL";
  const std::string port_path = "backend startup URL must use a non-zero ephemeral port and root path";
  struct Case {
    std::string url;
    std::string outcome;  // the accepted URL or the failure text
  } cases[] = {
      {"http://127.0.0.1:43123/", "http://127.0.0.1:43123/"},
      {"http://127.0.0.1:43123", "http://127.0.0.1:43123/"},
      {"HTTP://127.0.0.1:043123/", "http://127.0.0.1:43123/"},
      {"http://2130706433:5000/", "http://127.0.0.1:5000/"},
      {"http://127.000.0.01:5000/", "http://127.0.0.1:5000/"},
      {"http://0x7f.1:5000/", "http://127.0.0.1:5000/"},
      {"http://127.0.0.1:80/", shape},
      {"http://127.0.0.1/", shape},
      {"https://127.0.0.1:8443/", shape},
      {"http://localhost:5000/", shape},
      {"http://[::1]:5000/", shape},
      {"http://127.0.0.2:5000/", shape},
      {"http://user@127.0.0.1:5000/", shape},
      {"http://:pass@127.0.0.1:5000/", shape},
      {"http://127.0.0.1:5000/?", shape},
      {"http://127.0.0.1:5000/?a=1", shape},
      {"http://127.0.0.1:5000/#", shape},
      {"http://127.0.0.1:0/", port_path},
      {"http://127.0.0.1:5000/app", port_path},
      {"http://127.0.0.1:5000/app/..", "http://127.0.0.1:5000/"},
      {"http://127.0.0.1:65536/", "backend returned an invalid startup URL: invalid URL: port out of range"},
      {"127.0.0.1:5000", "backend returned an invalid startup URL: invalid URL: missing scheme"},
  };
  for (auto& c : cases) {
    auto accepted = backend::validate_startup_url(c.url);
    EXPECT_EQ(accepted ? *accepted : accepted.error(), c.outcome) << c.url;
  }
}

}  // namespace
}  // namespace velmora::shell
