#pragma once
// The startup pipe of a child that the shell starts (the backend, the health
// script): a reader thread turning its stdout into a channel of trimmed text
// lines, bounded in bytes, a reader thread keeping the newest 16,384 bytes of
// its stderr, the backend's first record and the check of the URL it
// announces.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/startup_record.hpp"
#include "base/concurrency/channel.hpp"
#include "base/concurrency/guarded.hpp"
#include "core/result.hpp"
#include "platform/basics/unique_fd.hpp"

namespace velmora::backend {

inline constexpr std::size_t kDiagnosticTailBytes = 16384;
// The most bytes of stdout items queued for the receiver. A full queue stops
// the reader, and the child then waits in its writes: a child printing faster
// than the shell takes its lines costs no memory beyond this. It is above the
// largest line item (every byte of a 64 KiB line decoded to U+FFFD).
inline constexpr std::size_t kStartupQueueBytes = 1 << 20;

// One item of a child's stdout channel: a line (decoded, trimmed, never
// empty); a line longer than the limit, left unread, whose text is the
// failure it is for a handshake; or, always last, the reason the reader
// stopped.
struct StartupPipeMessage {
  enum class Kind { line, skipped, failure } kind;
  std::string text;
};

// What an item costs in the channel's bound: its text and its own size.
std::size_t startup_message_bytes(const StartupPipeMessage& message);

using StartupReceiver = base::Receiver<StartupPipeMessage>;

// The newest bytes of a child's stderr, raw, shared with its reader thread,
// and whether that reader has seen the end of its input.
class DiagnosticBuffer {
 public:
  Result<base::Guarded<std::string>::Lock> lock() { return bytes_.lock(); }
  // Called by the reader when its input has ended.
  void mark_ended();
  // Waits until the reader's input has ended, `limit` at the most; true
  // when it has.
  bool wait_ended(std::chrono::milliseconds limit);

 private:
  base::Guarded<std::string> bytes_;
  std::mutex mutex_;
  std::condition_variable ended_signal_;
  bool ended_ = false;
};
using DiagnosticTail = std::shared_ptr<DiagnosticBuffer>;
DiagnosticTail make_diagnostic_tail();

// A reader with an 8,192-byte buffer, refilled by one read when empty.
class BufferedPipeReader {
 public:
  explicit BufferedPipeReader(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  // The buffered bytes, refilled by one read when empty; an empty view is
  // the end of input. The error is errno.
  std::expected<std::string_view, int> fill();
  void consume(std::size_t n) { start_ += n; }

 private:
  platform::UniqueFd fd_;
  std::array<char, 8192> buffer_{};
  std::size_t start_ = 0, end_ = 0;
};

// One line without its newline (a CR before it stays); none at the end of
// input with nothing read. A line longer than `limit` fails as soon as more
// than `limit` bytes have gathered: "line exceeds bounded reader limit".
// A read error gives the system's error text.
std::expected<std::optional<std::string>, std::string> read_bounded_line(BufferedPipeReader& reader, std::size_t limit);

// Drops the bytes up to and with the next newline; false at the end of input
// before one. The error is the system's error text.
std::expected<bool, std::string> skip_line(BufferedPipeReader& reader);

// Starts the stdout reader thread; the receiving side of its channel comes
// back. Fails only when the thread cannot be started.
Result<StartupReceiver> spawn_startup_pipe_reader(platform::UniqueFd stdout_read);

// Starts the stderr reader thread that keeps `tail` filled.
Result<void> spawn_diagnostic_reader(platform::UniqueFd stderr_read, DiagnosticTail tail);

// Where a test build reports, on the stderr reader's own thread, the moment
// before its first read: tests make the reader late there.
inline constexpr std::string_view kDiagnosticReaderPoint = "handshake.diagnostic-reader";

// The reader threads' bodies, run on the caller's thread. The stdout reader
// reads until the child's stdout ends, whatever happens to its receiver: a
// line over the limit is skipped (a `skipped` item, then the next line), and
// once the receiving side is gone the lines are read and dropped, so a child
// never fails or waits in a write because the shell stopped listening.
void read_startup_pipe(platform::UniqueFd stdout_read, base::Sender<StartupPipeMessage> sender);
void read_backend_diagnostics(platform::UniqueFd stderr_read, const DiagnosticTail& tail);

// `error`, plus a line feed, "Backend diagnostic: " and the trimmed tail
// when the tail holds any text.
std::string append_backend_diagnostic(std::string error, const DiagnosticTail& tail);

}  // namespace velmora::backend
