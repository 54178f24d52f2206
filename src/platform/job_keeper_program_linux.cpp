#include "platform/job_keeper_program.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/job_keeper_linux.hpp"

namespace velmora::platform {

// Entry point of the keeper program. It checks the protocol argument and, when asked, maps the
// shared roster from its inherited slot. It then hands the inherited owner and stream slots and
// the job's exec plan to warden_main.
int run_job_keeper_program(int argc, char** argv) {
  using namespace keeper;
  // argv: name, protocol, roster choice, working folder, program, the job's argv.
  if (argc < 6 || std::strcmp(argv[1], kProgramProtocol) != 0) {
    // The mismatch is reported on the owner slot before exiting with 2.
    send_message(kOwnerSlot, Kind::job_failed, EPROTO, 0);
    return 2;
  }
  Roster* roster = nullptr;
  if (std::strcmp(argv[2], kWithRoster) == 0) {
    void* memory = ::mmap(nullptr, sizeof(Roster), PROT_READ | PROT_WRITE, MAP_SHARED, kRosterSlot, 0);
    if (memory != MAP_FAILED) roster = static_cast<Roster*>(memory);
    ::close(kRosterSlot);
  }
  // An empty working-folder argument means the job keeps the keeper's folder; the null environment
  // means it inherits the keeper's.
  const ExecPlan plan{argv[4], argv + 5, nullptr, argv[3][0] != '\0' ? argv[3] : nullptr};
  warden_main({kOwnerSlot, kChildInSlot, kChildOutSlot, kChildErrSlot, roster}, plan);
}

}  // namespace velmora::platform
