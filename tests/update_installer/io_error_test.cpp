// A failing disk during a schema-1 installation: an upgrade of a committed
// release with a saved conversation, driven as the installer helper drives
// it (target, prepare, copying, the setup program's copy, finalize; a failed
// stage answered by the discard the setup program's rollback asks for). For
// each kind of file operation the N-th fails, once or from then on, for
// every N the run reaches. The schema-1 flow keeps no backup: until its
// commit, committed.json must still hold the old record, and the same
// installer, run again on a healthy disk, must finish the installation;
// the conversations stay byte for byte, the error the helper reported
// carries the system's text, and the desktop then starts.

#include <gtest/gtest.h>

#include "fixtures/error_text.hpp"
#include "fixtures/failing_disk.hpp"
#include "main/installer_work.hpp"
#include "platform/basics/test_hooks.hpp"
#include "update/reconcile/reconcile.hpp"
#include "update_installer/flow_fixtures.hpp"
#include "update_installer/installer_flow.hpp"
#include "update_installer/installer_intent.hpp"
#include "update_state/records/state_files.hpp"

namespace velmora::update_installer {
namespace {

const bool kInMemory = velmora::testing::use_memory_temp_dir();

using namespace testing;
using velmora::testing::error_text;
using velmora::testing::read_text;

const std::string kSaved = R"({"activeConversationId":null,"conversations":[],"version":2})";

// One run of the installer helper over the setup program. A failed stage is
// reported (error.txt) and the setup program's rollback discards the intent
// (a refused or failed discard is reported too, in rollback-error.txt).
// What the helper reported, or "".
std::string install_once(FlowFixture& f) {
  auto rollback = [&](std::string error) {
    if (auto discarded = discard_prepared_intent(f.context); !discarded) error += "\n" + discarded.error();
    return error;
  };
  auto target = verify_installer_target(f.context, f.payload);
  if (!target) return target.error();
  auto prepared = prepare_installer(f.context, *target, f.legacy_baseline(), f.legacy_skills());
  if (!prepared) return rollback(prepared.error());
  if (auto copying = begin_installer_copying(f.context); !copying) return rollback(copying.error());
  f.copy_release();
  ControlProbe probe;
  if (auto finalized = finalize_installer(f.context, probe.control()); !finalized) return rollback(finalized.error());
  return "";
}

bool committed_to_target(const FlowFixture& f) {
  auto committed = update_state::read_committed(f.updates() / "committed.json");
  return committed && committed->appReleaseId == f.seed.release.app_release_id;
}

class SchemaOneInstallationOnFailingDisk : public ::testing::TestWithParam<velmora::testing::FailingDisk> {
 protected:
  bool run_case(long n) {
    const auto fault = velmora::testing::fault_at(GetParam(), n);
    SCOPED_TRACE(velmora::testing::fault_text(fault));
    SeedSpec later;
    later.sequence = 2;
    FlowFixture f(later);
    f.make_committed_installation(1, f.data.native());
    put(f.data / "conversations.json", kSaved);
    const std::string committed_before = read_text(f.updates() / "committed.json");

    const auto [reported, hit] = velmora::testing::run_on_failing_disk(fault, [&] { return install_once(f); });
    // Past the commit point the intent may stay behind; the next start
    // completes it.
    const bool is_new = committed_to_target(f);
    if (reported.empty()) {
      EXPECT_TRUE(is_new && !fs::exists(installer_intent_path(f.context)))
          << "an installation reported done did not stand";
    }
    if (!is_new) {
      EXPECT_EQ(read_text(f.updates() / "committed.json"), committed_before);
    }
    EXPECT_EQ(read_text(f.data / "conversations.json"), kSaved);

    // Healthy again: the same installer finishes what is left, and the
    // desktop starts on the installed launcher.
    if (!is_new) {
      EXPECT_EQ(install_once(f), "");
    }
    EXPECT_EQ(error_text(update::reconcile_update_state(f.context, main::installer_work())), "");
    EXPECT_TRUE(committed_to_target(f));
    EXPECT_FALSE(fs::exists(installer_intent_path(f.context)));
    EXPECT_EQ(read_text(f.install / "distribution.json"), f.seed.release.distribution);
    EXPECT_EQ(read_text(f.data / "conversations.json"), kSaved);
    return hit;
  }
};

VELMORA_FAILING_DISK_TEST(SchemaOneInstallationOnFailingDisk, EndsCommittedOrWaitingForTheSameInstaller);

}  // namespace
}  // namespace velmora::update_installer
