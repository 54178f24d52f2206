#pragma once
// The job keeper: a child subreaper, running the keeper program the owner
// starts, that starts the job's process as its own child and owns every
// process below it. It talks with its owner over one connection (a
// SOCK_SEQPACKET socket pair) and ends the whole tree as soon as that
// connection closes.

#include <cstdint>

#include "platform/job_keeper/child_exec_linux.hpp"
#include "platform/job_keeper/job_roster_linux.hpp"

namespace velmora::platform::keeper {

// One fixed-size record each way between owner and keeper. Every request
// gets exactly one reply, so the owner never has to sort messages.
enum class Kind : std::int32_t {
  started = 1,       // value: main pid, extra: keeper pid
  spawn_failed = 2,  // value: errno of the start
  job_failed = 3,    // value: errno of the keeper's own set-up
  query_status = 10,
  status = 11,  // value: 1 when the main process has ended, extra: wait status
  kill_main = 12,
  terminate = 13,
  count = 14,
  done = 15,    // value: errno, 0 on success
  counted = 16  // extra: number of live processes in the job
};

struct Message {
  Kind kind;
  std::int32_t value;
  std::int64_t extra;
};

// Sends one message whole; false when the other side is gone. Safe after
// fork: one system call, no allocation.
bool send_message(int sock, Kind kind, std::int32_t value, std::int64_t extra);

// The descriptors a new keeper is handed: its end of the owner's connection
// and the child's ends of the job process's three standard streams; and the
// roster it keeps for its owner (none when it could not be had).
struct KeeperEnds {
  int owner;
  int child_in;
  int child_out;
  int child_err;
  Roster* roster = nullptr;
};

// ---- The keeper's program. The owner's fork execs it at once as the warden
// (see warden_main), so that neither warden nor keeper holds a copy of the
// owner's memory and libraries.

// The first argument names the exchange below; a program that does not know
// it answers job_failed (EPROTO) on the owner's connection and ends.
inline constexpr const char* kProgramProtocol = "velmora-job-keeper/1";
// The one argument after it: kWithRoster or kWithoutRoster. What the job
// runs comes in the plan, not as arguments, so that a process list names the
// job's command once, on its own process. The job's environment is the
// program's own.
inline constexpr const char* kWithRoster = "roster";
inline constexpr const char* kWithoutRoster = "no-roster";
// Where the program finds what it is handed: the owner's connection, the
// child's ends of the job process's standard streams, a memfd of the roster
// (with kWithRoster) and one of the plan. The standard streams read and
// write /dev/null.
inline constexpr int kOwnerSlot = 3;
inline constexpr int kChildInSlot = 4;
inline constexpr int kChildOutSlot = 5;
inline constexpr int kChildErrSlot = 6;
inline constexpr int kRosterSlot = 7;
inline constexpr int kPlanSlot = 8;
// The plan: NUL-terminated texts, the job's working folder ("" to keep the
// owner's), its program, then its whole argv from argv[0] on.

// What exec_keeper_program puts in the slots besides `KeeperEnds`: the
// roster's memory (-1: none) and the plan.
struct KeeperPapers {
  int roster;
  int plan;
};

// In a freshly forked child of the owner: puts `ends` and `papers` in their
// slots and execs the keeper program `program_fd` with `argv` and `envp`.
// When the exec fails, job_failed with its errno goes to the owner and the
// child ends. Raw system calls only.
[[noreturn]] void exec_keeper_program(int program_fd, KeeperEnds ends, KeeperPapers papers, char* const* argv,
                                      char* const* envp);

// The keeper's whole life, in a freshly forked process: it reports `started`
// (or why not) on `ends.owner`, serves the owner's requests until the
// connection closes, then kills the whole tree and ends.
[[noreturn]] void keeper_main(KeeperEnds ends, const ExecPlan& plan);

// The keeper's parent for its whole life, in the keeper program: it
// leaves the owner's session, starts the keeper, and once the keeper has
// ended, by its own choice or killed, kills whatever is left below itself
// and ends. Reports job_failed on `ends.owner` when it cannot set up.
[[noreturn]] void warden_main(KeeperEnds ends, const ExecPlan& plan);

}  // namespace velmora::platform::keeper
