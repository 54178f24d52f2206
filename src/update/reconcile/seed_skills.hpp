#pragma once
// Installing the skills the installation ships (its seed set) into the data
// directory, as a start does on its first run and when the data directory
// lost its skill store.

#include "base/json/value.hpp"
#include "core/result.hpp"
#include "update/context/updater_context.hpp"

namespace velmora::update {

// Installs the packages of `catalog` from the installation's seed skills
// folder through the staging slot "seed". The caller holds the data
// directory for itself (the context's locks and the start's guard), so no
// other start is copying the seed: a slot left by a start that died inside
// its copy is removed first. Nothing there is followed: a link in the slot,
// or at it, is refused with the reparse text and left in place. Texts of
// the tree removal and of install_skill_packages.
Result<void> install_seed_skills(const UpdaterContext& context, const base::JsonValue& catalog);

}  // namespace velmora::update
