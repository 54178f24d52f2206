#pragma once
// Finding and holding the job keeper's program. The keeper runs a small
// program of its own rather than staying a copy of its owner: a copy keeps
// every library the owner loaded (a toolkit, a web engine), which costs tens
// of megabytes a job.

#include <filesystem>
#include <optional>

#include "core/result.hpp"
#include "platform/basics/unique_fd.hpp"

namespace velmora::platform::keeper {

// Opens the keeper program at its place below `folder` (the folder of the
// running executable): no link followed, nothing outside the folder, a
// regular executable file owned by us or by root that nobody else may write
// (write access for the owner's private group is no one else's). A refusal
// names the program and what is wrong with it.
// Anything else is refused, so that no one else's file runs as our keeper.
Result<UniqueFd> open_keeper_program(const std::filesystem::path& folder);

// The keeper program beside the running executable, opened once and held for
// the life of the process. Jobs are started from the held descriptor, never
// by path, so an update that replaces the installation while the program
// runs cannot hand it another release's keeper. The first call should come
// early, before anything could be replaced; a failed attempt is tried again
// on the next call.
Result<int> held_keeper_program();

#if VELMORA_TEST_HOOKS
// Tests: the keeper is looked for below `folder` in place of the running
// executable's folder (nothing: that folder again), and the one held is let
// go, so the next job opens it anew.
void look_for_keeper_in(std::optional<std::filesystem::path> folder);
#endif

}  // namespace velmora::platform::keeper
