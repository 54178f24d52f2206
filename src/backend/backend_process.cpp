/*
 * Locates the bundled Node runtime and the backend entry script, starts the script as a child
 * through the start-up handshake, and turns its first stdout record into a BackendHandle or into
 * an error with the child's stderr tail attached. Each lookup tries an environment override first
 * and otherwise walks a fixed list of candidate paths, taking the first existing file. Every stop
 * path shown closes stdin and waits for the child before ending its job, so the child gets a
 * chance to exit on its own before anything is killed.
 */
#include "backend/backend_process.hpp"

#include <system_error>
#include <thread>
#include <vector>

#include "backend/data_dir.hpp"
#include "backend/diagnostic_line.hpp"
#include "base/text/path_text.hpp"
#include "base/text/white_space.hpp"
#include "platform/basics/environment.hpp"
#include "platform/basics/host.hpp"
#include "platform/basics/os_error.hpp"
#include "platform/files/files.hpp"
#include "update_state/files/layout.hpp"

namespace velmora::backend {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

namespace layout = update_state::layout;

std::string runtime_not_found() {
  return "Bundled Node.js runtime was not found. Rebuild the desktop distribution with " +
         std::string(layout::kNodeRuntimePath) + ".";
}

std::string script_not_found() {
  return "Bundled Node backend was not found. The desktop distribution must include " +
         std::string(layout::kServerScriptPath) + " and backend/**.";
}

// A path of the installation layout, below the installation folder or,
// without its leading "resources/", below the resource folder.
std::string below_resources(std::string_view install_path) {
  // lexically_relative compares only path text: "resources/x/y" gives "x/y", while a path outside
  // that folder gives one starting with "..", which names a candidate above the resource
  // directory.
  return fs::path(install_path).lexically_relative(layout::kResourcesFolder).generic_string();
}

std::optional<fs::path> executable_folder() {
  auto exe = platform::current_executable_path();
  // A path with no parent gives no folder, so every candidate built from it is skipped.
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

std::optional<fs::path> development_root() {
  auto exe = platform::current_executable_path();
  // development_root_of gives none when no element is named kDevelopmentTreeFolder, so an
  // installed executable adds no development candidate.
  if (!exe) return std::nullopt;
  return development_root_of(*exe);
}

// The first candidate that exists and is not a folder, canonicalised. When
// that canonicalisation fails the search fails; later candidates are not
// tried.
std::optional<fs::path> first_existing(const std::vector<std::optional<fs::path>>& candidates) {
  std::vector<fs::path> seen;
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    bool repeated = false;
    // Candidates can coincide, for example when the resource directory is the executable's folder;
    // each path is checked only once.
    for (const auto& earlier : seen) repeated = repeated || earlier == *candidate;
    if (repeated) continue;
    seen.push_back(*candidate);
    std::error_code error;
    auto status = fs::status(*candidate, error);
    // A status error is treated like a missing path and only moves on to the next candidate.
    if (error || !fs::exists(status) || fs::is_directory(status)) continue;
    auto canonical = fs::canonical(*candidate, error);
    if (error) return std::nullopt;
    return canonical;
  }
  return std::nullopt;
}

std::optional<fs::path> under(const std::optional<fs::path>& base, std::string_view relative) {
  // A missing base yields no candidate, which first_existing skips.
  if (!base) return std::nullopt;
  return *base / fs::path(relative);
}

void set_env(std::vector<std::string>& env, std::string_view name, std::optional<std::string> value) {
  std::string prefix = std::string(name) + "=";
  // Every entry of that name is dropped, repeated ones included, before the new value is added
  // once; a value of none leaves the variable removed altogether.
  std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
  if (value) env.push_back(prefix + *value);
}

Result<std::optional<std::string>> update_context_text(const BackendHost& host) {
  // With no describer the result is an empty optional, so set_env removes any inherited
  // PELLOMAR_UPDATE_CONTEXT.
  if (!host.describe_update_context) return std::optional<std::string>{};
  return host.describe_update_context();
}

struct Handshake {
  std::string url;
};

}  // namespace

std::optional<fs::path> development_root_of(const fs::path& executable) {
  // Walks from the path itself up towards the root; /src/app/build/bin/tool first meets "build" at
  // /src/app/build and returns /src/app.
  for (fs::path at = executable;; at = at.parent_path()) {
    // At a root, parent_path() returns the same path, so this test is what ends the loop.
    bool has_parent = at.has_parent_path() && at.parent_path() != at;
    if (at.filename() == kDevelopmentTreeFolder) {
      // A match with nothing above it, such as a bare relative "build", gives no root rather than
      // an empty path.
      if (!has_parent) return std::nullopt;
      return at.parent_path();
    }
    if (!has_parent) return std::nullopt;
  }
}

Result<std::optional<fs::path>> resolve_env_file_override(std::string_view name) {
  auto value = platform::env_var(name);
  // An empty value counts as unset, so the bundled candidates are searched.
  if (!value || value->empty()) return std::optional<fs::path>{};
  fs::path path(*value);
  std::error_code error;
  auto status = fs::status(path, error);
  if (!error && fs::exists(status) && !fs::is_directory(status)) {
    auto canonical = fs::canonical(path, error);
    if (error)
      return fail("Cannot resolve " + std::string(name) + " " + platform::display_path(path) + ": " +
                  platform::os_error_text(error.value()));
    return std::optional<fs::path>(canonical);
  }
  // Status errors, missing paths and folders all end here; an override that is set but unusable
  // fails the lookup through TRY rather than falling back to the candidates.
  return fail(std::string(name) + " does not point to a file: " + platform::display_path(path));
}

Result<fs::path> find_node_runtime(const std::optional<fs::path>& resource_dir) {
  if (auto chosen = TRY(resolve_env_file_override("PELLOMAR_NODE_EXE"))) return *chosen;
  const std::string node(platform::kNodeFileName);
  auto exe_dir = executable_folder();
  // The order runs through the resource directory in three spellings, then the executable's
  // folder, and the development root last, so an installed copy always wins over a checkout.
  auto found = first_existing({
      under(resource_dir, below_resources(layout::kNodeRuntimePath)),
      under(resource_dir, node),
      under(resource_dir, layout::kNodeRuntimePath),
      under(exe_dir, layout::kNodeRuntimePath),
      under(exe_dir, (fs::path(layout::kResourcesFolder) / node).string()),
      under(development_root(), node),
  });
  if (!found) return fail(runtime_not_found());
  return *found;
}

Result<fs::path> find_backend_script(const std::optional<fs::path>& resource_dir) {
  if (auto chosen = TRY(resolve_env_file_override("PELLOMAR_SERVER_JS"))) return *chosen;
  auto found = first_existing({
      under(resource_dir, below_resources(layout::kServerScriptPath)),
      under(resource_dir, layout::kServerScriptFile),
      under(resource_dir, layout::kServerScriptPath),
      under(executable_folder(), layout::kServerScriptPath),
      under(development_root(), layout::kServerScriptFile),
  });
  if (!found) return fail(script_not_found());
  return *found;
}

bool wait_child_exit(const platform::Child& child, std::chrono::milliseconds limit) {
  auto start = Clock::now();
  for (;;) {
    auto state = child.try_wait();
    if (!state) return false;
    if (*state) return true;
    // The child is queried before the deadline is checked, so even a zero limit gives one look.
    if (Clock::now() - start >= limit) return false;
    std::this_thread::sleep_for(kStopPollInterval);
  }
}

void stop_child(const platform::Child& child, std::optional<platform::UniqueFd> stdin_pipe) {
  // Closing stdin lets the backend see the end of its input and leave on its own; kill and wait
  // results are ignored because both callers shown end the job afterwards.
  stdin_pipe.reset();
  if (wait_child_exit(child)) return;
  (void)child.kill();
  (void)child.wait();
}

Result<void> terminate_backend_job(const platform::Job& job) {
  auto terminated = job.terminate();
  if (!terminated) return fail("TerminateJobObject: " + terminated.error());
  // The 5 s deadline counts from after the terminate call, and the job is polled every 25 ms until
  // then.
  auto deadline = Clock::now() + kJobEmptyWait;
  for (;;) {
    auto active = job.active_processes();
    // A job whose process count cannot be read is reported as not stopped, never assumed empty.
    if (!active) return fail("Cannot confirm empty backend job: " + active.error());
    if (*active == 0) return ok();
    if (Clock::now() >= deadline) return fail("Backend job did not stop; resources were not changed");
    std::this_thread::sleep_for(kStopPollInterval);
  }
}

Result<void> terminate_job_and_drain(const platform::Job& job, const DiagnosticTail& tail) {
  Result<void> emptied = terminate_backend_job(job);
  // The job's result is returned unchanged; the chosen wait only affects how complete the tail is.
  tail->wait_ended(emptied ? std::chrono::milliseconds(kDiagnosticDrainWait) : kDiagnosticSettle);
  return emptied;
}

Result<BackendHandle> spawn_node_backend(const BackendHost& host, const fs::path& data_dir, std::uint16_t port) {
  fs::path runtime = TRY(find_node_runtime(host.resource_dir));
  fs::path script = TRY(find_backend_script(host.resource_dir));
  // The child receives the stripped forms of the runtime, script and data paths, while the start
  // error below names the runtime as it was found.
  fs::path program = base::strip_verbatim_prefix(runtime);
  fs::path entry = base::strip_verbatim_prefix(script);
  fs::path data = base::strip_verbatim_prefix(data_dir);

  std::vector<std::string> env = platform::environment_entries();
  set_env(env, "PELLOMAR_PORT", std::to_string(port));
  set_env(env, kDataDirVariable, data.string());
  set_env(env, "PELLOMAR_DESKTOP", "1");
  set_env(env, "PYTHONDONTWRITEBYTECODE", "1");
  // A value inherited by the desktop must never reach the backend when there
  // is no context of our own.
  set_env(env, "PELLOMAR_UPDATE_CONTEXT", TRY(update_context_text(host)));

  // The working folder is the script's own folder, or "." when the script path has no parent.
  platform::SpawnRequest request{
      program.string(), {entry.string()}, entry.has_parent_path() ? entry.parent_path().string() : ".", std::move(env)};
  auto spawned = spawn_handshake_child(request, "Cannot start bundled Node backend " + platform::display_path(runtime));
  if (!spawned) return fail(spawned.error());
  HandshakeChild& started = *spawned;

  // Every failure after the spawn goes through here, so the child is stopped and its job emptied
  // before the stderr tail is appended to the message.
  auto fail_after_stop = [&](std::string error) -> Result<BackendHandle> {
    stop_child(started.child, std::move(started.stdin_pipe));
    // The stderr reader runs on its own thread and may be late, or its pipe
    // still held by what the child left behind: the job is ended first, so
    // that the diagnostic holds all the child wrote. Dropping the job
    // afterwards ends whatever this could not.
    (void)terminate_job_and_drain(started.job, started.tail);
    return fail(append_backend_diagnostic(std::move(error), started.tail));
  };
  // The 20 s wait counts from the sent token; an error here (a reader that cannot start, a token
  // that cannot be sent) leaves the child running, hence the stop.
  auto received = run_start_handshake(started, kBackendReadyTimeout);
  if (!received) return fail_after_stop(received.error());
  std::string url;
  switch (received->outcome) {
    case StartupReceiver::Outcome::timeout:
      return fail_after_stop("Node backend did not become ready within " +
                             std::to_string(kBackendReadyTimeout.count()) + " seconds");
    case StartupReceiver::Outcome::disconnected: return fail_after_stop("backend startup reader disconnected");
    case StartupReceiver::Outcome::item: {
      // A first line over the limit fails the start like the reader's end.
      if (received->item->kind != StartupPipeMessage::Kind::line) return fail_after_stop(received->item->text);
      // A malformed first line, or an error record carrying the backend's own message, fails the
      // start; only a ready record supplies the URL.
      auto record = parse_startup_record(received->item->text);
      if (!record) return fail_after_stop(record.error());
      if (record->kind == StartupRecord::Kind::error) return fail_after_stop(record->message);
      url = record->url;
    }
  }

  // A query that fails counts as running.
  if (auto state = started.child.try_wait(); state && *state) {
    // code is absent when the exit carries none, giving "code None"; otherwise the text reads,
    // say, "code Some(1)". The exited child is not stopped here; `spawned`, and the job with it,
    // is dropped on return.
    const auto& code = (*state)->code;
    return fail("Node backend exited immediately after startup (code " +
                (code ? "Some(" + std::to_string(*code) + ")" : std::string("None")) + ")");
  }
  return BackendHandle{std::move(started.child), std::move(started.stdin_pipe), std::move(url), std::move(started.job),
                       std::move(started.stdout_lines)};
}

void stop_backend(BackendHandle& handle) {
  // Exchanging the pipe out leaves the handle holding no stdin once the stop is done.
  stop_child(handle.child, std::exchange(handle.stdin_pipe, std::nullopt));
  // A job that would not empty is only reported; the handle, and its job, stay with the caller.
  if (auto done = terminate_backend_job(handle.job); !done) print_diagnostic_line("#3054 shutdown: " + done.error());
}

void take_and_stop_backend(BackendSlot& slot) {
  std::optional<BackendHandle> handle;
  {
    auto held = slot.lock();
    if (!held) return;
    // Emptying the slot under the lock means a second caller finds nothing and nothing is stopped
    // twice; the stop itself, which can take seconds, runs after the lock is released.
    handle = std::exchange(**held, std::nullopt);
  }
  if (handle) stop_backend(*handle);
}

}  // namespace velmora::backend
