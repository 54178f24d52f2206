/*
 * Implements the test-build hooks. Each reached point goes to the one installed observer and is
 * then checked against the kill point, each counted file operation is checked against the armed
 * fault, and an atomic flag forces the component walk. Separate mutexes guard the observer, the
 * kill point and the fault counts. The kill point is read from the environment variable at the
 * first reach unless arm_kill_point set one before, and arm_kill_point can replace it at any time.
 */
#include "platform/basics/test_hooks.hpp"

#if VELMORA_TEST_HOOKS
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>

namespace velmora::platform::test_hooks {
namespace {
std::mutex observer_mutex;
Observer current_observer;
std::atomic<bool> walk_forced{false};

// The armed kill point and how often its point has been reached; the
// variable is read when the first point is reached, unless a test armed
// one in this process before.
std::mutex kill_mutex;
std::optional<KillPoint> kill_point;
int kill_point_seen = 0;
bool kill_point_read = false;

// Writes straight to descriptor 2, unbuffered, so the text is out before the SIGKILL; an error or
// a zero-length write ends it.
void write_error(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void read_kill_point_variable() {
  // Set first, so an absent or unparsable value is not looked up again at every later reach.
  kill_point_read = true;
  const char* value = std::getenv(kKillPointVariable);
  if (!value || !*value) return;
  kill_point = parse_kill_point(value);
  if (!kill_point) write_error(std::string("test hook: ") + kKillPointVariable + " not understood: " + value + "\n");
}

// Whether this reach is the one the armed kill point names.
bool is_kill_point(std::string_view point, std::string_view detail) {
  std::lock_guard lock(kill_mutex);
  if (!kill_point_read) read_kill_point_variable();
  if (!kill_point || point != kill_point->point) return false;
  if (!kill_point->detail.empty() && detail != kill_point->detail) return false;
  // Only matching reaches count: with occurrence 3 the third matching reach returns true, and
  // later ones (4, 5...) never do.
  return ++kill_point_seen == kill_point->occurrence;
}

[[noreturn]] void die_at(std::string_view point, std::string_view detail) {
  write_error("test hook: SIGKILL at " + std::string(point) + " " + std::string(detail) + "\n");
  // Repeated so the function cannot return even if kill returns before the signal lands.
  for (;;) ::kill(::getpid(), SIGKILL);
}

// The armed disk fault and the operations counted since it was armed; the
// copy workers count from several threads.
std::mutex fault_mutex;
std::optional<FileFault> file_fault_armed;
std::array<long, std::size(kFileOps)> file_op_counts{};

}  // namespace

void set_observer(Observer observer) {
  std::lock_guard lock(observer_mutex);
  current_observer = std::move(observer);
}

void clear_observer() { set_observer(nullptr); }

void reach(std::string_view point, std::string_view detail) {
  Observer observer;
  {
    std::lock_guard lock(observer_mutex);
    // Copied under the lock so a concurrent set_observer cannot destroy the callable while it
    // runs.
    observer = current_observer;
  }
  // Called outside the lock so that an observer may itself use the file layer.
  if (observer) observer(point, detail);
  // After the observer, so a test still sees the point at which the process then dies.
  if (is_kill_point(point, detail)) die_at(point, detail);
}

std::optional<KillPoint> parse_kill_point(std::string_view text) {
  KillPoint parsed;
  if (auto hash = text.rfind('#'); hash != std::string_view::npos) {
    const std::string_view digits = text.substr(hash + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed.occurrence);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || parsed.occurrence < 1)
      return std::nullopt;
    text = text.substr(0, hash);
  }
  if (auto at = text.find('@'); at != std::string_view::npos) {
    parsed.detail = text.substr(at + 1);
    if (parsed.detail.empty()) return std::nullopt;
    text = text.substr(0, at);
  }
  if (text.empty()) return std::nullopt;
  parsed.point = text;
  return parsed;
}

void arm_kill_point(std::optional<KillPoint> point) {
  std::lock_guard lock(kill_mutex);
  kill_point = std::move(point);
  kill_point_seen = 0;
  // Marks the variable as read, so a later first reach does not override what the test armed.
  kill_point_read = true;
}

std::string_view file_op_name(FileOp op) {
  switch (op) {
    case FileOp::create: return "create";
    case FileOp::write: return "write";
    case FileOp::flush: return "flush";
    case FileOp::rename: return "rename";
    case FileOp::make_directory: return "make_directory";
    case FileOp::remove: return "remove";
  }
  return "";
}

void arm_file_fault(std::optional<FileFault> fault) {
  std::lock_guard lock(fault_mutex);
  file_fault_armed = fault;
  file_op_counts.fill(0);
}

long file_ops_counted(FileOp op) {
  std::lock_guard lock(fault_mutex);
  return file_op_counts[static_cast<std::size_t>(op)];
}

int file_fault(FileOp op) {
  std::lock_guard lock(fault_mutex);
  // Counted whether or not a fault is armed, so file_ops_counted works without one.
  const long n = ++file_op_counts[static_cast<std::size_t>(op)];
  if (!file_fault_armed || file_fault_armed->op != op) return 0;
  // Example: from 3 fails only the third operation; with persistent it also fails the fourth,
  // fifth and every later one.
  const bool hit = file_fault_armed->persistent ? n >= file_fault_armed->from : n == file_fault_armed->from;
  return hit ? file_fault_armed->error : 0;
}

void force_component_walk(bool on) { walk_forced = on; }
bool component_walk_forced() { return walk_forced; }

}  // namespace velmora::platform::test_hooks
#endif
