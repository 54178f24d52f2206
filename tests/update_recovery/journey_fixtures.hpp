#pragma once
// Whole installations driven as the setup program drives them: a newer
// release over an installed one, what the setup program writes after
// copying, and a saved conversation that must come through unchanged.

#include <string>

#include "update_recovery/prepare_fixtures.hpp"
#include "update_recovery/transaction_fixtures.hpp"

namespace velmora::update_recovery::testing {

// What the setup program writes into the placeholders after copying.
inline void write_release(const PrepareFixture& f) {
  write_file(f.install / kExecutableName, f.bootstrap);
  ASSERT_TRUE(signing::copy_tree(f.seed.resources, f.install / "resources"));
  write_file(f.install / "distribution.json", f.seed.release.distribution);
  write_seed(f.install / "update-seed", f.seed);
}

inline bool committed_to(const PrepareFixture& f, const SeedMaterial& seed) {
  auto committed = update_state::read_committed(f.updates() / "committed.json");
  return committed && committed->appReleaseId == seed.release.app_release_id;
}

// A release newer than the one install_committed_release puts in place.
inline SeedSpec newer_release() {
  SeedSpec spec = installable_release();
  spec.sequence = 2;
  return spec;
}

inline const std::string kSavedConversations =
    R"({"activeConversationId":"c1","conversations":[{"createdAt":"2026-01-02T03:04:05Z","id":"c1","pinOrigin":"none","title":"kept","updatedAt":"2026-01-02T03:04:05Z"}],"version":2})";

}  // namespace velmora::update_recovery::testing
