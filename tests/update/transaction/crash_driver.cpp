// transaction-crash-driver: runs one real update transaction, or one journal
// recovery, on an installation prepared by the crash test, in a process of
// its own, so that the test can kill it at a named point.
//
//   transaction-crash-driver apply ROOT POINT [fail-health]
//       applies the update staged in ROOT/install/.updates/next and dies by
//       SIGKILL when POINT is reached (a transaction point, or a point of
//       the file layer such as "rename@committed.json#1", written as the
//       test hooks' kill points are); with fail-health the health check
//       refuses, so the roll-back runs (and POINT may lie inside it).
//   transaction-crash-driver recover ROOT
//       recovers a pending journal.
//
// Prints "ok" or the error text on stdout. Exit 0 on success, 1 on an
// error, 2 on bad usage, 3 when POINT was never reached.

#include <atomic>
#include <cstdio>
#include <string>

#include "install_fixture.hpp"
#include "platform/basics/test_hooks.hpp"
#include "update/transaction/apply.hpp"
#include "update/transaction/recovery.hpp"
#include "update_state/files/bounded_read.hpp"

using namespace velmora;
using namespace velmora::update;

namespace {

int report(const Result<void>& result) {
  std::printf("%s\n", result ? "ok" : result.error().c_str());
  return result ? 0 : 1;
}

int apply(const std::filesystem::path& root, const std::string& point, bool fail_health) {
  auto context = testing::open_test_context(root);
  if (!context) return report(fail(context.error()));
  auto plan = update_state::read_json_file(context->installRoot / ".updates/next/plan.json");
  if (!plan) return report(fail(plan.error()));
  auto kill_point = platform::test_hooks::parse_kill_point(point);
  if (!kill_point) return report(fail("not a kill point: " + point));
  platform::test_hooks::arm_kill_point(std::move(kill_point));
  std::atomic<bool> cancelled{false};
  HealthRunner health = [fail_health](const UpdaterContext&, const std::filesystem::path&,
                                      const base::JsonValue&) -> Result<void> {
    if (fail_health) return fail("Health refused: incomplete checks");
    return ok();
  };
  const int code = report(
      apply_update(*context, plan->find("txId")->as_string(), plan->find("digest")->as_string(), cancelled, health));
  return code == 0 || code == 1 ? 3 : code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "apply" && (argc == 4 || argc == 5))
    return apply(argv[2], argv[3], argc == 5 && std::string(argv[4]) == "fail-health");
  if (mode == "recover" && argc == 3) {
    auto context = testing::open_test_context(argv[2]);
    if (!context) return report(fail(context.error()));
    return report(recover_update_journal(*context));
  }
  std::fprintf(stderr, "usage: transaction-crash-driver apply ROOT POINT [fail-health] | recover ROOT\n");
  return 2;
}
