/*
 * Runs the reader threads for a child's pipes. On the stdout thread, BufferedPipeReader,
 * read_bounded_line and skip_line split the input into lines. Each non-empty trimmed line goes
 * into a channel bounded in bytes, and every exit from the loop sends a failure item last. On the
 * stderr thread, raw chunks are appended to a shared DiagnosticTail that keeps only its newest
 * bytes, and the tail is marked ended when input stops. Both threads are detached and own their
 * descriptors, and append_backend_diagnostic reads the tail later.
 */
#include "backend/startup_pipe.hpp"

#include <thread>

#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "platform/basics/os_error.hpp"
#include "platform/basics/pipe_io.hpp"
#include "platform/basics/test_hooks.hpp"

namespace velmora::backend {

namespace {

constexpr std::string_view kPipeClosed = "backend closed its startup pipe before becoming ready";
constexpr std::string_view kLineTooLong = "line exceeds bounded reader limit";

// std::thread throws when a thread cannot start, and that becomes a failed Result here. Nobody
// joins the thread, so the body must own everything it uses.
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

// The flag is set under the mutex, so wait_ended's predicate sees it. notify_all wakes every
// waiter.
void DiagnosticBuffer::mark_ended() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  ended_signal_.notify_all();
}

// Returns the predicate's value, so an end marked before this call returns true at once.
bool DiagnosticBuffer::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_signal_.wait_for(lock, limit, [&] { return ended_; });
}

// Reads only once every buffered byte is consumed, otherwise it returns the rest. A zero-byte read
// gives the empty view that callers treat as end of input.
std::expected<std::string_view, int> BufferedPipeReader::fill() {
  if (start_ == end_) {
    auto n = platform::read_some(fd_, buffer_);
    if (!n) return std::unexpected(n.error());
    start_ = 0;
    end_ = *n;
  }
  return std::string_view(buffer_.data() + start_, end_ - start_);
}

// Example with limit 4 and input "ab\ncdefg": the first call returns "ab" and consumes 3 bytes.
// The second sees "cdefg" with no newline, and 0+5 > 4 fails, leaving those bytes buffered.
std::expected<std::optional<std::string>, std::string> read_bounded_line(BufferedPipeReader& reader,
                                                                         std::size_t limit) {
  std::string line;
  bool any = false;
  for (;;) {
    auto chunk = reader.fill();
    if (!chunk) return std::unexpected(platform::os_error_text(chunk.error()));
    // A last line without a newline is still returned. Reaching end of input with nothing read
    // gives nullopt.
    if (chunk->empty()) {
      if (any) return line;
      return std::nullopt;
    }
    any = true;
    auto newline = chunk->find('\n');
    std::size_t take = newline == std::string_view::npos ? chunk->size() : newline;
    // Checked before appending and consuming, so the overlong bytes stay buffered for skip_line to
    // drop.
    if (line.size() + take > limit) return std::unexpected(std::string(kLineTooLong));
    line.append(chunk->substr(0, take));
    if (newline != std::string_view::npos) {
      // take + 1 also drops the newline itself.
      reader.consume(take + 1);
      return line;
    }
    reader.consume(take);
  }
}

std::expected<bool, std::string> skip_line(BufferedPipeReader& reader) {
  for (;;) {
    auto chunk = reader.fill();
    if (!chunk) return std::unexpected(platform::os_error_text(chunk.error()));
    if (chunk->empty()) return false;
    auto newline = chunk->find('\n');
    if (newline != std::string_view::npos) {
      reader.consume(newline + 1);
      return true;
    }
    reader.consume(chunk->size());
  }
}

// Counts the text's length, not the string's capacity.
std::size_t startup_message_bytes(const StartupPipeMessage& message) {
  return sizeof(StartupPipeMessage) + message.text.size();
}

void read_startup_pipe(platform::UniqueFd stdout_read, base::Sender<StartupPipeMessage> sender) {
  BufferedPipeReader reader(std::move(stdout_read));
  // False once the receiving side is gone: lines are still read, and dropped.
  bool receiver_listens = true;
  auto deliver = [&](StartupPipeMessage::Kind kind, std::string text) {
    if (receiver_listens) receiver_listens = sender.send({kind, std::move(text)});
  };
  const std::string read_failure = "failed to read bounded backend startup pipe: ";
  for (;;) {
    auto line = read_bounded_line(reader, kStartupLineLimit);
    // A clean end of input with no partial line reports the pipe closed before the child became
    // ready.
    if (line && !*line) return deliver(StartupPipeMessage::Kind::failure, std::string(kPipeClosed));
    if (line) {
      std::string text = startup_line_text(**line);
      // Lines that trim to nothing are dropped, so receivers never get an empty line item.
      if (!text.empty()) deliver(StartupPipeMessage::Kind::line, std::move(text));
      continue;
    }
    // Only the length error leads to skipping, and any read error ends the reader. The text
    // comparison works because read_bounded_line returns kLineTooLong verbatim.
    if (line.error() != kLineTooLong) return deliver(StartupPipeMessage::Kind::failure, read_failure + line.error());
    deliver(StartupPipeMessage::Kind::skipped, read_failure + line.error());
    auto skipped = skip_line(reader);
    if (!skipped) return deliver(StartupPipeMessage::Kind::failure, read_failure + skipped.error());
    // End of input inside the overlong line counts as the pipe closing.
    if (!*skipped) return deliver(StartupPipeMessage::Kind::failure, std::string(kPipeClosed));
  }
}

void read_backend_diagnostics(platform::UniqueFd stderr_read, const DiagnosticTail& tail) {
  std::array<char, 8192> buffer;
  for (;;) {
    auto n = platform::read_some(stderr_read, buffer);
    // A read error or end of input both end the loop, and the thread's wrapper then marks the tail
    // ended.
    if (!n || *n == 0) return;
    std::string chunk(buffer.data(), *n);
    auto held = tail->lock();
    if (!held) continue;  // broken: chunks are dropped
    std::string& bytes = **held;
    bytes += chunk;
    // Trims from the front so the newest bytes remain. For example, 16,000 held plus an 8,192-byte
    // chunk makes 24,192, so the first 7,808 bytes are erased.
    if (bytes.size() > kDiagnosticTailBytes) bytes.erase(0, bytes.size() - kDiagnosticTailBytes);
  }
}

Result<StartupReceiver> spawn_startup_pipe_reader(platform::UniqueFd stdout_read) {
  auto [sender, receiver] = base::make_channel<StartupPipeMessage>(kStartupQueueBytes, &startup_message_bytes);
  auto started = start_detached([fd = std::move(stdout_read), sender = std::move(sender)]() mutable {
    // Exceptions are swallowed, and unwinding destroys the sender, which marks the channel
    // disconnected so a waiting receiver wakes.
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
      VELMORA_HOOK(kDiagnosticReaderPoint, "");
      read_backend_diagnostics(std::move(fd), tail);
    } catch (...) {
    }
    // Runs after the catch, so waiters on the tail wake even when the read loop threw.
    tail->mark_ended();
  });
}

// Copies the tail under its lock and releases the lock before building the message. A failed lock
// or a tail that is all white space returns error unchanged.
std::string append_backend_diagnostic(std::string error, const DiagnosticTail& tail) {
  std::string text;
  {
    auto held = tail->lock();
    if (!held) return error;
    // Lossy decoding is needed because front trimming can split a multi-byte character and stderr
    // need not be UTF-8.
    text = std::string(base::trim_unicode_whitespace(base::utf8_lossy(**held)));
  }
  if (text.empty()) return error;
  return error + "\nBackend diagnostic: " + text;
}

}  // namespace velmora::backend
