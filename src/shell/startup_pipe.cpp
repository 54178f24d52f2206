/*
 * Reads the backend's two output pipes on detached threads. The stdout reader sends each non-blank
 * trimmed startup line through a channel. It ends with a failure message on a read error or at end
 * of pipe. The stderr reader keeps a bounded tail of diagnostics in a shared locked buffer and
 * marks it ended when done. parse_startup_record and validate_startup_url then check the lines,
 * and append_backend_diagnostic adds the tail to error text.
 */
#include "shell/startup_pipe.hpp"

#include <thread>

#include "platform/os_error.hpp"
#include "platform/pipe_io.hpp"
#include "platform/url.hpp"
#include "platform/utf8_lossy.hpp"
#include "shell/text.hpp"
#include "update_state/json/reader.hpp"

namespace velmora::shell {

namespace {

constexpr std::string_view kPipeClosed = "backend closed its startup pipe before becoming ready";
constexpr std::string_view kLineTooLong = "line exceeds bounded reader limit";
constexpr std::string_view kUrlShape =
    "backend startup URL must be an unauthenticated http://127.0.0.1:<ephemeral-port>/ URL";

// Thread creation can throw; that is turned into an error result instead of escaping.
template <typename Body>
Result<void> start_detached(Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    return fail(std::string("failed to spawn thread: ") + e.what());
  }
  return ok();
}

}  // namespace

DiagnosticTail make_diagnostic_tail() { return std::make_shared<DiagnosticBuffer>(); }

void DiagnosticBuffer::mark_ended() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  ended_signal_.notify_all();
}

// True when mark_ended was called before `limit` passed, false on timeout; it returns at once if
// already ended.
bool DiagnosticBuffer::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_signal_.wait_for(lock, limit, [&] { return ended_; });
}

// Reads only when all buffered bytes are consumed; a zero-byte read yields an empty view, which
// callers take as end of pipe.
std::expected<std::string_view, int> BufferedPipeReader::fill() {
  if (start_ == end_) {
    auto n = platform::read_some(fd_, buffer_);
    if (!n) return std::unexpected(n.error());
    start_ = 0;
    end_ = *n;
  }
  return std::string_view(buffer_.data() + start_, end_ - start_);
}

// Gives the line without its newline, or nothing at end of pipe before any byte. A last line
// without a newline is still returned.
std::expected<std::optional<std::string>, std::string> read_bounded_line(BufferedPipeReader& reader,
                                                                         std::size_t limit) {
  std::string line;
  bool any = false;
  for (;;) {
    auto chunk = reader.fill();
    if (!chunk) return std::unexpected(platform::os_error_text(chunk.error()));
    if (chunk->empty()) {
      if (any) return line;
      return std::nullopt;
    }
    any = true;
    auto newline = chunk->find('\n');
    std::size_t take = newline == std::string_view::npos ? chunk->size() : newline;
    // The limit counts the whole line: with a limit of 10, "abcdefghijk\n" fails after 11 bytes
    // even though the newline is in the same chunk.
    if (line.size() + take > limit) return std::unexpected(std::string(kLineTooLong));
    line.append(chunk->substr(0, take));
    if (newline != std::string_view::npos) {
      // Consumes the newline as well, so the next call starts on the following line.
      reader.consume(take + 1);
      return line;
    }
    reader.consume(take);
  }
}

std::string startup_line_text(std::string_view bytes) {
  return std::string(trim_unicode_whitespace(platform::utf8_lossy(bytes)));
}

// Blank lines, after lossy UTF-8 decoding and trimming, are skipped. A refused send ends the loop
// quietly, since nobody is listening any more.
void read_startup_pipe(platform::UniqueFd stdout_read, Sender<StartupPipeMessage> sender) {
  BufferedPipeReader reader(std::move(stdout_read));
  for (;;) {
    auto line = read_bounded_line(reader, kStartupLineLimit);
    if (!line) {
      sender.send({StartupPipeMessage::Kind::failure, "failed to read bounded backend startup pipe: " + line.error()});
      return;
    }
    if (!*line) {
      sender.send({StartupPipeMessage::Kind::failure, std::string(kPipeClosed)});
      return;
    }
    std::string text = startup_line_text(**line);
    if (text.empty()) continue;
    if (!sender.send({StartupPipeMessage::Kind::line, std::move(text)})) return;
  }
}

// Keeps only the last kDiagnosticTailBytes bytes. With a limit of 100, holding 90 and receiving
// 30, the first 20 are erased. A read error or end of pipe ends the loop.
void read_backend_diagnostics(platform::UniqueFd stderr_read, const DiagnosticTail& tail) {
  std::array<char, 8192> buffer;
  for (;;) {
    auto n = platform::read_some(stderr_read, buffer);
    if (!n || *n == 0) return;
    std::string chunk(buffer.data(), *n);
    auto held = tail->lock();
    if (!held) continue;  // broken: chunks are dropped
    std::string& bytes = **held;
    bytes += chunk;
    if (bytes.size() > kDiagnosticTailBytes) bytes.erase(0, bytes.size() - kDiagnosticTailBytes);
  }
}

Result<StartupReceiver> spawn_startup_pipe_reader(platform::UniqueFd stdout_read) {
  auto [sender, receiver] = make_channel<StartupPipeMessage>();
  // Any exception inside the reader is swallowed, so it cannot escape the detached thread.
  auto started = start_detached([fd = std::move(stdout_read), sender = std::move(sender)]() mutable {
    try {
      read_startup_pipe(std::move(fd), std::move(sender));
    } catch (...) {
    }
  });
  if (!started) return fail(started.error());
  return std::move(receiver);
}

Result<void> spawn_diagnostic_reader(platform::UniqueFd stderr_read, DiagnosticTail tail) {
  return start_detached([fd = std::move(stderr_read), tail = std::move(tail)]() mutable {
    try {
      read_backend_diagnostics(std::move(fd), tail);
    } catch (...) {
    }
    // Called even when the reader threw, so wait_ended does not wait out its full limit for a
    // reader that has already stopped.
    tail->mark_ended();
  });
}

Result<StartupRecord> parse_startup_record(std::string_view line) {
  // Checked before trimming and parsing, so an oversized line is rejected without being parsed.
  if (line.size() > kStartupLineLimit) return fail("backend startup record exceeded the 64 KiB limit");
  auto value = update_state::parse_json(trim_unicode_whitespace(line));
  if (!value) return fail("backend startup record was not valid JSON: " + value.error());
  if (!value->is_object()) return fail("backend startup record must be a JSON object");
  const auto* type = value->find("type");
  if (!type || !type->is_string()) return fail("backend startup record did not contain a type");
  const std::string& kind = type->as_string();
  if (kind == "ready") {
    const auto* url = value->find("url");
    if (!url || !url->is_string()) return fail("backend ready record did not contain a URL");
    // A bad URL fails the whole record with the URL check's message.
    auto accepted = TRY(validate_startup_url(url->as_string()));
    return StartupRecord{StartupRecord::Kind::ready, std::move(accepted), {}};
  }
  if (kind == "error") {
    const auto* message = value->find("message");
    // A missing, non-string or all-whitespace message falls back to the generic text; otherwise
    // the message is kept untrimmed.
    if (message && message->is_string() && !trim_unicode_whitespace(message->as_string()).empty())
      return StartupRecord{StartupRecord::Kind::error, {}, message->as_string()};
    return StartupRecord{StartupRecord::Kind::error, {}, "backend startup failed"};
  }
  return fail("unexpected backend startup record type: " + kind);
}

Result<std::string> validate_startup_url(std::string_view text) {
  auto url = platform::parse_url(text);
  if (!url) return fail("backend returned an invalid startup URL: " + url.error());
  if (url->scheme != "http" || url->host != "127.0.0.1" || !url->port || !url->username.empty() ||
      !url->password.empty() || url->query || url->fragment)
    return fail(std::string(kUrlShape));
  if (*url->port == 0 || url->pathname() != "/")
    return fail("backend startup URL must use a non-zero ephemeral port and root path");
  return url->href();
}

std::string append_backend_diagnostic(std::string error, const DiagnosticTail& tail) {
  std::string text;
  {
    // The lock is held only while the tail is copied and trimmed, not while the message is built.
    auto held = tail->lock();
    // A tail that cannot be locked leaves the error unchanged, as does an empty tail.
    if (!held) return error;
    text = std::string(trim_unicode_whitespace(platform::utf8_lossy(**held)));
  }
  if (text.empty()) return error;
  return error + "\nBackend diagnostic: " + text;
}

}  // namespace velmora::shell
