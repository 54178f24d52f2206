#pragma once
// How long each stage of one helper run took, kept in memory in stage order
// and rewritten whole into .updates/last-installer-timings.json after every
// stage, so a slow installation can be explained afterwards.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace velmora::installer_host {

struct StageTiming {
  std::string stage;  // "prepare", "copying", "finalize", "release" or "unknown-control"
  std::uint64_t elapsedMs = 0;
  bool ok = false;
};

using StageTimings = std::vector<StageTiming>;

// The record of a stage that started at `started` and ends now.
StageTiming stage_timing(std::string stage, std::chrono::steady_clock::time_point started, bool ok);

// The list as a JSON array of {"elapsedMs","ok","stage"} objects.
base::JsonValue timings_value(const StageTimings& timings);

// Appends `timing` and, when the installation's .updates is a directory,
// rewrites the timing file with the whole list. Failures are ignored.
void store_stage_timing(const std::filesystem::path& install_root, StageTimings& timings, StageTiming timing);

}  // namespace velmora::installer_host
