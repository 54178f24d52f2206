#pragma once
// The start-up handshake of a child that the shell starts (the backend, the
// release's health script): the child runs as the first process of a job of
// its own, its stderr is kept as a diagnostic tail, its stdout is read line
// by line, it is sent the start token on its stdin, and its first stdout
// item is awaited. What the first item means is the caller's to judge.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "backend/startup_pipe.hpp"
#include "core/result.hpp"
#include "platform/basics/unique_fd.hpp"
#include "platform/processes/process.hpp"

namespace velmora::backend {

// Why a child could not be given a kill-on-close job of its own.
inline constexpr std::string_view kJobUnavailable = "CreateJobObjectW failed; desktop child ownership is unavailable";

// A child started for the handshake. Dropping it closes what it still
// holds, the job last; closing the job ends every process still in it.
struct HandshakeChild {
  platform::Job job;
  platform::Child child;
  std::optional<platform::UniqueFd> stdin_pipe;
  // Taken by run_start_handshake.
  platform::UniqueFd stdout_read;
  platform::UniqueFd stderr_read;
  DiagnosticTail tail = make_diagnostic_tail();
  // The child's stdout lines, once the handshake has started its reader.
  std::optional<StartupReceiver> stdout_lines;
};

// Starts `request` in a job of its own. Errors: kJobUnavailable, ": " and why
// when no job can be made, else `start_error`, ": " and the system's text.
Result<HandshakeChild> spawn_handshake_child(const platform::SpawnRequest& request, std::string_view start_error);

// The start token line: {"token":"desktop-<pid>-<ns>","type":"start"} and LF.
std::string start_token_line(long pid, std::chrono::system_clock::time_point now);

// Writes the start token line to the child's stdin. A stdin with no reader
// left (the child ended, or closed it) counts as written: the child would
// have left a token written a moment earlier unread just the same, and its
// stdout tells how its start went either way.
Result<void> send_start_token(std::optional<platform::UniqueFd>& stdin_pipe);

// Where a test build reports the moment before the start token is written,
// with the child's pid as the detail: tests hold the token back there.
inline constexpr std::string_view kStartTokenPoint = "handshake.start-token";

// Starts the stderr and stdout readers, sends the start token, then waits
// `wait`, counted from the token, for the first stdout item (a line, or the
// reason the reader stopped), the time-out or the disconnection. Errors: a
// reader that cannot be started, a token that cannot be sent; the child is
// left running either way.
Result<StartupReceiver::Received> run_start_handshake(HandshakeChild& child, std::chrono::milliseconds wait);

}  // namespace velmora::backend
