#pragma once
// Named points at which tests observe or disturb the file layer: the order of
// writes, flushes and renames, or a link planted between a check and the step
// that relies on it. Compiled only into test builds; a release build has no
// hook and reads nothing from the environment.

#include <string_view>

#if VELMORA_TEST_HOOKS
#include <functional>
#include <optional>
#include <string>

namespace velmora::platform::test_hooks {

// Called with the point's name and a detail (usually a file name). One
// observer at a time; tests install it and clear it when done.
using Observer = std::function<void(std::string_view point, std::string_view detail)>;
void set_observer(Observer observer);
void clear_observer();
void reach(std::string_view point, std::string_view detail);

// A point at which the whole process dies by SIGKILL, as a power cut or the
// OOM killer would end it: the `occurrence`-th time (from 1) `point` is
// reached with `detail` (any detail when empty). Written "point",
// "point@detail", or either followed by "#n".
struct KillPoint {
  std::string point;
  std::string detail;
  int occurrence = 1;
};
std::optional<KillPoint> parse_kill_point(std::string_view text);

// The variable a test sets to arm a kill point in a process it starts; read
// once, at the first point the process reaches. Before dying the process
// writes "test hook: SIGKILL at <point> <detail>" to its standard error.
inline constexpr const char* kKillPointVariable = "VELMORA_KILL_AT";

// Arms (or with nothing, disarms) the kill point of this process in place of
// the variable's, and restarts the count.
void arm_kill_point(std::optional<KillPoint> point);

// The variable that names, for the process and the processes it starts, the
// folder that stands for the user's home where the folder of named guards
// lies: tests plant there what another user or a mistake could leave, and
// the suite's guards stay out of the real home.
inline constexpr const char* kGuardHomeVariable = "VELMORA_TEST_GUARD_HOME";

// Makes path opens take the component-by-component walk that stands in for
// openat2 on kernels without it, so both roads run under the same tests.
void force_component_walk(bool on);
bool component_walk_forced();

// A failing disk. Every file operation that changes the disk counts itself
// under its kind when it starts; an armed fault makes the `from`-th of its
// kind (counted from 1 since it was armed) fail with `error` before anything
// is done, and with `persistent` every later one as well, as a full disk does.
enum class FileOp { create, write, flush, rename, make_directory, remove };
inline constexpr FileOp kFileOps[] = {FileOp::create, FileOp::write,          FileOp::flush,
                                      FileOp::rename, FileOp::make_directory, FileOp::remove};
std::string_view file_op_name(FileOp op);

struct FileFault {
  FileOp op = FileOp::write;
  int error = 0;  // an errno value: ENOSPC, EIO, EROFS, EDQUOT...
  long from = 1;
  bool persistent = false;
};

// Arms (or with nothing, disarms) the fault and restarts every count.
void arm_file_fault(std::optional<FileFault> fault);
// How many operations of the kind started since the last arm_file_fault.
long file_ops_counted(FileOp op);
// Counts one operation of the kind: the errno it is to fail with, or 0.
int file_fault(FileOp op);

}  // namespace velmora::platform::test_hooks

#define VELMORA_HOOK(point, detail) ::velmora::platform::test_hooks::reach((point), (detail))
// The errno a file operation of `kind` (a FileOp) is to fail with, or 0.
#define VELMORA_FILE_FAULT(kind) \
  ::velmora::platform::test_hooks::file_fault(::velmora::platform::test_hooks::FileOp::kind)
#else
#define VELMORA_HOOK(point, detail) ((void)0)
#define VELMORA_FILE_FAULT(kind) 0
#endif
