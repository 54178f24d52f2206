#pragma once
// The job keeper's view of its process tree: every descendant, whatever
// session it moved to or however it detached, found by reading /proc. Runs
// in the keeper program, which links nothing it does not need: raw system
// calls only, no allocation, no locks.

#include <sys/types.h>

#include <cstdint>

namespace velmora::platform::keeper {

// Maps the table the scans fill, before the job's process starts; false
// (errno set) when it cannot be had.
bool reserve_tree_table();

// Whether the keeper still has a child, ended or not, without reaping it.
bool has_children();

// SIGKILL to every live descendant of the keeper `self`. A pid is signalled
// through a pidfd whose parent is checked again after opening, so a pid that
// ended and was reused by an unrelated process in between is never hit.
void kill_tree(pid_t self);

// The number of live (not ended) descendants of the keeper `self`.
std::int64_t count_tree(pid_t self);

}  // namespace velmora::platform::keeper
