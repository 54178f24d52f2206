// reconcile-start-driver ROOT POINT: runs the start-up reconciliation of the
// installation a test prepared under ROOT, in a process of its own, and dies
// by SIGKILL when POINT is reached (a point of the file layer such as
// "create_file@SKILL.md#2", written as the test hooks' kill points are), as
// a start would end in a power cut.
//
// Prints "ok" or the error text on stdout. Exit 2 on bad usage, 3 when POINT
// was never reached.

#include <cstdio>
#include <string>

#include "install_fixture.hpp"
#include "main/installer_work.hpp"
#include "platform/basics/test_hooks.hpp"
#include "update/reconcile/reconcile.hpp"

using namespace velmora;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: reconcile-start-driver ROOT POINT\n");
    return 2;
  }
  auto kill_point = platform::test_hooks::parse_kill_point(argv[2]);
  if (!kill_point) {
    std::printf("not a kill point: %s\n", argv[2]);
    return 2;
  }
  auto context = update::testing::open_test_context(argv[1]);
  if (!context) {
    std::printf("%s\n", context.error().c_str());
    return 3;
  }
  platform::test_hooks::arm_kill_point(std::move(kill_point));
  auto result = update::reconcile_update_state(*context, main::installer_work());
  std::printf("%s\n", result ? "ok" : result.error().c_str());
  return 3;
}
