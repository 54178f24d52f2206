#pragma once
// The Node backend as a child process: finding the runtime and the entry
// script, starting it through the start-up handshake and judging its first
// record, and stopping it in a fixed, bounded
// order. The process and job operations serve the health runner as well.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/child_handshake.hpp"
#include "backend/startup_pipe.hpp"
#include "base/concurrency/guarded.hpp"
#include "core/result.hpp"
#include "platform/basics/unique_fd.hpp"
#include "platform/processes/process.hpp"

namespace velmora::backend {

// One running backend. Dropping it closes what it still holds, the job last;
// closing the job ends every process still in it.
struct BackendHandle {
  platform::Child child;
  std::optional<platform::UniqueFd> stdin_pipe;
  std::string url;
  platform::Job job;
  // The backend's later stdout lines. Whoever stores the handle hands this to
  // the backend's control watcher once the handle is stored, so that no
  // record of the backend can arrive before the backend is reachable.
  std::optional<StartupReceiver> control;

  BackendHandle(platform::Child child_, std::optional<platform::UniqueFd> stdin_, std::string url_, platform::Job job_,
                std::optional<StartupReceiver> control_)
      : child(std::move(child_)),
        stdin_pipe(std::move(stdin_)),
        url(std::move(url_)),
        job(std::move(job_)),
        control(std::move(control_)) {}
  BackendHandle(BackendHandle&&) noexcept = default;
  BackendHandle& operator=(BackendHandle&&) noexcept = default;
  ~BackendHandle() {
    stdin_pipe.reset();
    control.reset();
    job.close();
  }
};

// The `backend` slot of the launcher state.
using BackendSlot = base::Guarded<std::optional<BackendHandle>>;

// What a backend start needs of the application around it.
struct BackendHost {
  // The application's resource directory; none when it cannot be resolved.
  std::optional<std::filesystem::path> resource_dir;
  // Under the updater lock: whether an updater context is present. The
  // error is kPoisonedLock. Unset: never a context.
  std::function<Result<bool>()> has_update_context;
  // Under the updater lock: the context's description for
  // PELLOMAR_UPDATE_CONTEXT, none without a context, or the error text.
  // Unset: never a context.
  std::function<Result<std::optional<std::string>>()> describe_update_context;
};

inline constexpr std::chrono::seconds kBackendReadyTimeout{20};
inline constexpr std::chrono::seconds kChildExitWait{5};
inline constexpr std::chrono::seconds kJobEmptyWait{5};
inline constexpr std::chrono::milliseconds kStopPollInterval{25};
// How long a stopped child's stderr reader is given to reach the end of its
// input. Once the child's job is empty nothing of the job holds the pipe any
// more and the end comes as soon as the reader runs, however busy the
// machine: the longer bound is only for a process that escaped the job
// holding the pipe. While the job could not be emptied its processes may
// still write, and the reader gets the short one.
inline constexpr std::chrono::seconds kDiagnosticDrainWait{10};
inline constexpr std::chrono::milliseconds kDiagnosticSettle{1000};

// The folder of a source checkout that holds the native build; the parent of
// the nearest such folder above the executable is the development root.
inline constexpr std::string_view kDevelopmentTreeFolder = "build";

// The parent of the nearest element of `executable` (the path itself
// first) named kDevelopmentTreeFolder; none without one.
std::optional<std::filesystem::path> development_root_of(const std::filesystem::path& executable);

// Not set (none); the canonical path of an existing non-folder; or an error.
Result<std::optional<std::filesystem::path>> resolve_env_file_override(std::string_view name);

// The runtime and the entry script: the override variable, else the first
// existing candidate below the resource directory, the executable's folder
// and the development root.
Result<std::filesystem::path> find_node_runtime(const std::optional<std::filesystem::path>& resource_dir);
Result<std::filesystem::path> find_backend_script(const std::optional<std::filesystem::path>& resource_dir);

// Starts the backend and waits for its first record (at most 20 s).
Result<BackendHandle> spawn_node_backend(const BackendHost& host, const std::filesystem::path& data_dir,
                                         std::uint16_t port);

// Whether the child ended within `limit`, checking every 25 ms. A failed
// check ends the wait with "not ended".
bool wait_child_exit(const platform::Child& child, std::chrono::milliseconds limit = kChildExitWait);

// Closes stdin, gives the child 5 s to leave, then kills it and waits.
void stop_child(const platform::Child& child, std::optional<platform::UniqueFd> stdin_pipe);

// Kills every process of the job, then waits up to 5 s until it is empty.
Result<void> terminate_backend_job(const platform::Job& job);

// terminate_backend_job, then the wait for `tail`'s reader to reach the end
// of its input (kDiagnosticDrainWait when the job is empty, kDiagnosticSettle
// otherwise), so that the tail holds all the job wrote to its stderr.
Result<void> terminate_job_and_drain(const platform::Job& job, const DiagnosticTail& tail);

// stop_child, then terminate_backend_job ("#3054 shutdown: " on failure).
void stop_backend(BackendHandle& handle);

// Takes the backend out of the slot (nothing when the slot is empty or its
// lock is broken) and stops it outside the lock.
void take_and_stop_backend(BackendSlot& slot);

}  // namespace velmora::backend
