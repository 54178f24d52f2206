// A failing disk during an installation: an upgrade of a committed release
// with a saved conversation, driven as the installer helper drives it
// (prepare, copying, the setup program's writes, finalize; a failed stage
// answered by the rollback the setup program's cancel starts). For each kind
// of file operation the N-th fails, once or from then on, for every N the
// run reaches. Then, on a healthy disk, the installer is run again (its
// retry finishes or restores what is left) and the desktop starts: the
// installation must be exactly the old or exactly the new release, the
// conversations byte for byte, the error the helper reported must carry the
// system's text, and the same installation must then go through.

#include <gtest/gtest.h>

#include "fixtures/error_text.hpp"
#include "fixtures/failing_disk.hpp"
#include "main/installer_work.hpp"
#include "platform/basics/test_hooks.hpp"
#include "update/reconcile/reconcile.hpp"
#include "update_recovery/journey_fixtures.hpp"
#include "update_recovery/model/recovery_model.hpp"
#include "update_recovery/transaction/recovery_transaction.hpp"

namespace velmora::update_recovery {
namespace {

using namespace testing;
using velmora::testing::error_text;
using velmora::testing::read_text;

const bool kInMemory = velmora::testing::use_memory_temp_dir();

// One run of the installer helper over the setup program: the stages in
// order; a failed one is reported (error.txt) and the setup program cancels,
// which rolls the transaction back (a failed rollback is reported too, in
// rollback-error.txt). What the helper reported, or "".
std::string install_once(PrepareFixture& f) {
  auto rollback = [&](std::string error) {
    if (!fs::exists(recovery_intent_path(f.install))) return error;
    if (auto restored = restore_recovery(f.context, f.writer); !restored) error += "\n" + restored.error();
    return error;
  };
  if (fs::exists(recovery_intent_path(f.install)))
    if (auto retried = retry_recovery(f.context, f.payload, std::nullopt); !retried) return retried.error();
  if (auto prepared = f.prepare(); !prepared) return rollback(prepared.error());
  if (auto copying = begin_recovery_copying(f.context); !copying) return rollback(copying.error());
  write_release(f);
  FakeControl control;
  if (auto finalized = finalize_recovery(f.context, control.control()); !finalized) return rollback(finalized.error());
  return "";
}

class InstallationOnFailingDisk : public ::testing::TestWithParam<velmora::testing::FailingDisk> {
 protected:
  bool run_case(long n) {
    const auto fault = velmora::testing::fault_at(GetParam(), n);
    SCOPED_TRACE(velmora::testing::fault_text(fault));
    PrepareFixture f(newer_release());
    const OldRelease old = install_committed_release(f);
    write_file(f.data / "conversations.json", kSavedConversations);
    const Tree install_before = tree_of(f.install, {".updates"});
    const std::string committed_before = read_text(f.updates() / "committed.json");
    // The start writes active.json, which the fixture's installation lacks.
    const Tree data_before = tree_of(f.data, {"skill-store/active.json"});

    const auto [reported, hit] = velmora::testing::run_on_failing_disk(fault, [&] { return install_once(f); });

    // Healthy again: the setup program runs the helper once more when a
    // transaction is left, then the desktop starts.
    if (fs::exists(recovery_intent_path(f.install))) {
      EXPECT_EQ(error_text(retry_recovery(f.context, f.payload, std::nullopt)), "");
    }
    // The desktop starts from the executable the installation holds.
    const std::string installer_hash = f.context.bootstrapHash;
    f.context.bootstrapHash = base::sha256_hex(read_text(f.install / kExecutableName));
    EXPECT_EQ(error_text(update::reconcile_update_state(f.context, main::installer_work())), "");
    f.context.bootstrapHash = installer_hash;
    EXPECT_FALSE(fs::exists(recovery_intent_path(f.install)));
    const bool is_new = committed_to(f, f.seed);
    if (reported.empty()) {
      EXPECT_TRUE(is_new) << "an installation reported done did not stand";
    }
    if (is_new) {
      EXPECT_EQ(tree_of(f.install / "resources"), tree_of(f.seed.resources));
      EXPECT_EQ(read_text(f.install / kExecutableName), f.bootstrap);
    } else {
      EXPECT_TRUE(committed_to(f, old.seed));
      EXPECT_EQ(tree_of(f.install, {".updates"}), install_before);
      EXPECT_EQ(read_text(f.updates() / "committed.json"), committed_before);
      EXPECT_EQ(tree_of(f.data, {"skill-store/active.json"}), data_before);
    }
    EXPECT_EQ(read_text(f.data / "conversations.json"), kSavedConversations);

    // The same installation then goes through.
    if (!is_new) {
      EXPECT_EQ(install_once(f), "");
      EXPECT_TRUE(committed_to(f, f.seed));
      EXPECT_EQ(read_text(f.data / "conversations.json"), kSavedConversations);
    }
    return hit;
  }
};

VELMORA_FAILING_DISK_TEST(InstallationOnFailingDisk, EndsWithExactlyOneReleaseAndTheCause);

}  // namespace
}  // namespace velmora::update_recovery
