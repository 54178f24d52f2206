/*
 * Measures and records the helper's stages: stage_timing turns a steady-clock start into whole
 * elapsed milliseconds, and store_stage_timing appends the record to the run's list, then rewrites
 * the timing file from timings_value of the whole list.
 */
#include "installer_host/stage_timings.hpp"

#include "platform/files/files.hpp"
#include "update_state/files/layout.hpp"
#include "update_state/files/state_writer.hpp"

namespace velmora::installer_host {

namespace layout = update_state::layout;

StageTiming stage_timing(std::string stage, std::chrono::steady_clock::time_point started, bool ok) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // duration_cast truncates, so 1.9 ms is recorded as 1; the clamp keeps a count that is not
  // positive from wrapping when it is cast to unsigned.
  return StageTiming{std::move(stage), ms > 0 ? static_cast<std::uint64_t>(ms) : 0, ok};
}

base::JsonValue timings_value(const StageTimings& timings) {
  base::JsonList list;
  for (const StageTiming& timing : timings) {
    base::JsonObject record;
    record["elapsedMs"] = timing.elapsedMs;
    record["ok"] = timing.ok;
    record["stage"] = timing.stage;
    list.emplace_back(std::move(record));
  }
  return list;
}

void store_stage_timing(const std::filesystem::path& install_root, StageTimings& timings, StageTiming timing) {
  // Appended first, so the in-memory list keeps the stage even when the file cannot be written.
  timings.push_back(std::move(timing));
  const std::filesystem::path updates = layout::updates_folder(install_root);
  // A link in .updates' place is no directory: entry_info does not follow it.
  auto info = platform::entry_info(updates);
  if (!info || info->kind != platform::EntryKind::directory) return;
  (void)update_state::write_state_value(updates / layout::kLastInstallerTimingsFile, timings_value(timings));
}

}  // namespace velmora::installer_host
