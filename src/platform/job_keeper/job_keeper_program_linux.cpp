#include "platform/job_keeper/job_keeper_program.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/job_keeper/job_keeper_linux.hpp"

namespace velmora::platform {
namespace {

using namespace keeper;

// The roster the owner shares, or none when it has none or it cannot be
// mapped (the job then runs without).
Roster* map_roster(const char* choice) {
  if (std::strcmp(choice, kWithRoster) != 0) return nullptr;
  void* memory = ::mmap(nullptr, sizeof(Roster), PROT_READ | PROT_WRITE, MAP_SHARED, kRosterSlot, 0);
  ::close(kRosterSlot);
  return memory == MAP_FAILED ? nullptr : static_cast<Roster*>(memory);
}

// Reads the plan (see job_keeper_linux.hpp) into `plan`; false when it is
// not one. Its texts and the argv array stay mapped for the keeper's life.
bool read_plan(ExecPlan& plan) {
  struct stat info;
  if (::fstat(kPlanSlot, &info) != 0 || info.st_size <= 0) return false;
  const auto size = static_cast<std::size_t>(info.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, kPlanSlot, 0);
  ::close(kPlanSlot);
  if (mapped == MAP_FAILED) return false;
  const char* text = static_cast<const char*>(mapped);
  if (text[size - 1] != '\0') return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < size; ++i) count += text[i] == '\0' ? 1 : 0;
  // The working folder, the program and at least argv[0].
  if (count < 3) return false;
  void* pointers =
      ::mmap(nullptr, (count - 1) * sizeof(char*), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pointers == MAP_FAILED) return false;
  auto** argv = static_cast<char**>(pointers);
  const char* cwd = text;
  const char* program = cwd + std::strlen(cwd) + 1;
  std::size_t n = 0;
  for (const char* at = program + std::strlen(program) + 1; at < text + size; at += std::strlen(at) + 1)
    argv[n++] = const_cast<char*>(at);
  argv[n] = nullptr;
  plan = ExecPlan{program, argv, nullptr, cwd[0] != '\0' ? cwd : nullptr};
  return true;
}

}  // namespace

int run_job_keeper_program(int argc, char** argv) {
  // argv: name, protocol, roster choice.
  ExecPlan plan{};
  if (argc != 3 || std::strcmp(argv[1], kProgramProtocol) != 0) {
    send_message(kOwnerSlot, Kind::job_failed, EPROTO, 0);
    return 2;
  }
  Roster* roster = map_roster(argv[2]);
  if (!read_plan(plan)) {
    send_message(kOwnerSlot, Kind::job_failed, EINVAL, 0);
    return 2;
  }
  warden_main({kOwnerSlot, kChildInSlot, kChildOutSlot, kChildErrSlot, roster}, plan);
}

}  // namespace velmora::platform
