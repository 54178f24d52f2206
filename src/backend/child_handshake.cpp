#include "backend/child_handshake.hpp"

#include <cerrno>

#include "platform/basics/environment.hpp"
#include "platform/basics/os_error.hpp"
#include "platform/basics/pipe_io.hpp"
#include "platform/basics/test_hooks.hpp"

namespace velmora::backend {

Result<HandshakeChild> spawn_handshake_child(const platform::SpawnRequest& request, std::string_view start_error) {
  auto spawned = platform::spawn_in_job(request);
  if (!spawned) {
    // The reason (a keeper program that others may write, say) is what the
    // user needs to mend it.
    if (spawned.error().stage == platform::SpawnFailure::Stage::job)
      return fail(std::string(kJobUnavailable) + ": " + spawned.error().text);
    return fail(std::string(start_error) + ": " + spawned.error().text);
  }
  HandshakeChild started;
  started.job = std::move(spawned->job);
  started.child = std::move(spawned->child);
  started.stdin_pipe.emplace(std::move(spawned->pipes.stdin_write));
  started.stdout_read = std::move(spawned->pipes.stdout_read);
  started.stderr_read = std::move(spawned->pipes.stderr_read);
  return started;
}

std::string start_token_line(long pid, std::chrono::system_clock::time_point now) {
  // In 100 ns ticks, as the system's precise wall clock counts; a clock
  // before 1970 gives 0.
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 100;
  unsigned long long nanos = ticks > 0 ? static_cast<unsigned long long>(ticks) * 100 : 0;
  return "{\"token\":\"desktop-" + std::to_string(pid) + "-" + std::to_string(nanos) + "\",\"type\":\"start\"}\n";
}

Result<void> send_start_token(std::optional<platform::UniqueFd>& stdin_pipe) {
  if (!stdin_pipe || !stdin_pipe->valid()) return fail("Node backend did not expose a startup stdin pipe");
  auto written = platform::write_all(
      *stdin_pipe, start_token_line(platform::current_process_id(), std::chrono::system_clock::now()));
  // A child that ended, or closed its stdin, before the token came would
  // have left a token written a moment earlier unread just the same.
  if (!written && written.error() != EPIPE)
    return fail("failed to send desktop start token: " + platform::os_error_text(written.error()));
  return ok();
}

Result<StartupReceiver::Received> run_start_handshake(HandshakeChild& child, std::chrono::milliseconds wait) {
  TRY(spawn_diagnostic_reader(std::move(child.stderr_read), child.tail));
  child.stdout_lines.emplace(TRY(spawn_startup_pipe_reader(std::move(child.stdout_read))));
  VELMORA_HOOK(kStartTokenPoint, std::to_string(child.child.pid()));
  TRY(send_start_token(child.stdin_pipe));
  return child.stdout_lines->receive_until(std::chrono::steady_clock::now() + wait);
}

}  // namespace velmora::backend
