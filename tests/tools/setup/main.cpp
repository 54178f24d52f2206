// velmora-setup: a small setup program that installs or uninstalls the
// application through the real installer helper, as a maker's setup program
// would. It starts the helper with its five arguments, then speaks the
// control-folder protocol: it waits for each acknowledgement, writes each
// command and, after "copying", writes the new release into the
// installation. Every step is reported on standard output, one line each:
//
//   helper: <pid>                 control: <folder>
//   ready.ok: ready               command: copying
//   copying.ok: durable           copied: <n> files
//   command: finalize             finalize.ok: committed
//   command: release              released.ok: released
//   helper exit: <code>           (or "helper killed")
//   error.txt: <text>             rollback-error.txt: <text>   (when present)
//   removed: <installation>       (uninstall, after a successful release)
//
//   velmora-setup install --release DIR --install DIR [OPTIONS]
//   velmora-setup uninstall --install DIR [OPTIONS]
//
// --release names a folder laid out like an installation (scripts/make-demo.sh
// makes one): its update-seed folder is the payload, and its program,
// resources, distribution.json and update-seed are what is copied.
// OPTIONS:
//   --helper FILE        the program run as the helper (default: the built one)
//   --control DIR        an existing control folder (default: a fresh one,
//                        removed at the end)
//   --payload DIR        another payload folder
//   --cancel-after STEP  after the acknowledgement of STEP (ready, copying):
//                        write "terminal-cancel" and wait for the helper
//   --exit-after STEP    after STEP's acknowledgement: leave at once, exit 0,
//                        without waiting for the helper
//   --kill-after STEP    after STEP's acknowledgement (ready, copying,
//                        finalize): kill the helper with SIGKILL
//   --patience SECONDS   how long to wait for one acknowledgement (300)
//   --usage-file FILE    after the helper ended: write its CPU and peak
//                        memory there, "<user s> <system s> <peak KiB>"
// Exit code 0 when the helper ended with 0 after the whole run (or as
// scripted), 1 otherwise, 2 for a usage error.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text/utf8.hpp"
#include "update_state/files/layout.hpp"

namespace {

namespace fs = std::filesystem;
namespace layout = velmora::update_state::layout;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Options = std::map<std::string, std::string>;

void report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int usage(const std::string& why) {
  std::fprintf(stderr, "velmora-setup: %s\n(see the comment at the top of tests/tools/setup/main.cpp)\n", why.c_str());
  return 2;
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// UTF-16LE after the byte-order mark, as UTF-8 (for the report only).
std::string utf16_text(const std::string& bytes) {
  std::string out;
  if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) return "(no byte-order mark) " + bytes;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    unsigned unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    unsigned code = unit;
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
      unsigned low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    velmora::base::append_utf8(out, code);
  }
  return out;
}

class Helper {
 public:
  bool start(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::execv(pointers[0], pointers.data());
      std::fprintf(stderr, "velmora-setup: cannot run %s\n", pointers[0]);
      ::_exit(127);
    }
    return true;
  }
  pid_t pid() const { return pid_; }

  // The helper's end when it has ended by now.
  std::optional<int> ended() {
    if (!status_) {
      int status = 0;
      if (::wait4(pid_, &status, WNOHANG, &usage_) == pid_) status_ = status;
    }
    return status_;
  }
  // What the ended helper and the children it waited for used.
  const rusage& usage() const { return usage_; }
  int wait() {
    while (!ended()) std::this_thread::sleep_for(10ms);
    return *status_;
  }
  // Whether the helper ended within `patience`.
  bool ended_within(std::chrono::seconds patience) {
    const auto deadline = Clock::now() + patience;
    while (!ended()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  rusage usage_{};
};

struct Run {
  Options options;
  bool uninstall = false;
  fs::path install;
  fs::path control;
  Helper helper;
  std::chrono::seconds patience{300};
};

// Waits for `file` in the control folder to hold exactly `expected`; false
// when the helper ends first or the patience runs out.
bool await_acknowledgement(Run& run, const std::string& file, const std::string& expected) {
  const auto deadline = Clock::now() + run.patience;
  for (;;) {
    if (auto bytes = read_file(run.control / file); bytes && *bytes == expected) {
      report(file + ": " + *bytes);
      return true;
    }
    if (run.helper.ended()) {
      // It may have written the file just before leaving.
      if (auto bytes = read_file(run.control / file); bytes && *bytes == expected) {
        report(file + ": " + *bytes);
        return true;
      }
      report("no " + file + ": the helper ended");
      return false;
    }
    if (Clock::now() > deadline) {
      report("no " + file + ": gave up waiting");
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The command is written whole and renamed into place: the helper reads
// `command` at any moment, and an emptied file would be a text of its own.
void send(Run& run, const std::string& command) {
  write_file(run.control / "command.new", command);
  std::error_code ignored;
  fs::rename(run.control / "command.new", run.control / "command", ignored);
  report("command: " + command);
}

// Moves the rest of `in` to `out` through a fixed buffer, for the file
// systems between which the kernel cannot copy.
bool copy_through_buffer(int in, int out) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
  }
}

// Copies `in` to `out` from their current offsets: inside the kernel where
// it can (no byte passes through this process), else through a buffer.
bool copy_contents(int in, int out) {
  for (;;) {
    const ssize_t moved = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (moved > 0) continue;
    if (moved == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
      return copy_through_buffer(in, out);
    return false;
  }
}

// Writes `from` into the existing file `to` (created when missing), so that
// a placeholder the helper prepared keeps its identity. A source that cannot
// be read leaves `to` empty.
void copy_file_into(const fs::path& from, const fs::path& to, std::size_t& count) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int open_error = errno;
  const bool copied = out >= 0 && (in < 0 || copy_contents(in, out));
  const int copy_error = errno;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (out < 0) throw fs::filesystem_error("cannot write", to, std::error_code(open_error, std::generic_category()));
  if (!copied)
    throw fs::filesystem_error("cannot copy", from, to, std::error_code(copy_error, std::generic_category()));
  fs::permissions(to, fs::status(from).permissions(), fs::perm_options::replace);
  ++count;
}

void copy_tree_into(const fs::path& from, const fs::path& to, std::size_t& count) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    if (entry.is_directory())
      copy_tree_into(entry.path(), target, count);
    else
      copy_file_into(entry.path(), target, count);
  }
}

bool copy_release(Run& run) {
  const fs::path release = run.options.at("--release");
  std::size_t count = 0;
  try {
    copy_file_into(release / layout::kExecutableFile, run.install / layout::kExecutableFile, count);
    copy_file_into(release / layout::kDistributionFile, run.install / layout::kDistributionFile, count);
    copy_tree_into(release / layout::kResourcesFolder, run.install / layout::kResourcesFolder, count);
    copy_tree_into(release / layout::kUpdateSeedFolder, run.install / layout::kUpdateSeedFolder, count);
  } catch (const fs::filesystem_error& error) {
    report(std::string("copy failed: ") + error.what());
    return false;
  }
  report("copied: " + std::to_string(count) + " files");
  return true;
}

// Reports how the helper ended and what it left in the control folder. A
// helper that has not ended within the patience (one that never answered,
// say) is killed: the setup program does not wait for it for ever.
int finish(Run& run, bool completed) {
  if (!run.helper.ended_within(run.patience)) run.helper.kill();
  const int status = run.helper.wait();
  int code = -1;
  if (WIFEXITED(status)) {
    code = WEXITSTATUS(status);
    report("helper exit: " + std::to_string(code));
  } else {
    report("helper killed");
  }
  if (auto it = run.options.find("--usage-file"); it != run.options.end()) {
    const rusage& usage = run.helper.usage();
    auto seconds = [](const timeval& t) { return std::to_string(t.tv_sec + t.tv_usec / 1e6); };
    write_file(it->second,
               seconds(usage.ru_utime) + " " + seconds(usage.ru_stime) + " " + std::to_string(usage.ru_maxrss) + "\n");
  }
  for (const char* name : {"error.txt", "rollback-error.txt"})
    if (auto bytes = read_file(run.control / name)) report(std::string(name) + ": " + utf16_text(*bytes));
  const bool released = read_file(run.control / "released.ok") == std::optional<std::string>("released");
  if (run.uninstall && completed && code == 0 && released) {
    std::error_code error;
    fs::remove_all(run.install, error);
    if (error) {
      report("cannot remove " + run.install.string() + ": " + error.message());
      return 1;
    }
    report("removed: " + run.install.string());
  }
  return code == 0 ? 0 : 1;
}

// What the options ask for after the acknowledgement of `step`: nothing
// (continue), or the end of this run with its exit code.
std::optional<int> scripted_end(Run& run, const std::string& step) {
  auto asked = [&](const char* option) {
    auto it = run.options.find(option);
    return it != run.options.end() && it->second == step;
  };
  if (asked("--exit-after")) {
    report("setup leaving");
    return 0;
  }
  if (asked("--kill-after")) {
    run.helper.kill();
    return finish(run, false);
  }
  if (asked("--cancel-after")) {
    send(run, "terminal-cancel");
    return finish(run, false);
  }
  return std::nullopt;
}

int drive(Run& run) {
  if (!await_acknowledgement(run, "ready.ok", "ready")) return finish(run, false);
  if (auto end = scripted_end(run, "ready")) return *end;
  send(run, "copying");
  if (!await_acknowledgement(run, "copying.ok", "durable")) return finish(run, false);
  if (!run.uninstall && !copy_release(run)) {
    send(run, "terminal-cancel");
    return finish(run, false);
  }
  if (auto end = scripted_end(run, "copying")) return *end;
  send(run, "finalize");
  if (!await_acknowledgement(run, "finalize.ok", "committed")) return finish(run, false);
  if (auto end = scripted_end(run, "finalize")) return *end;
  send(run, "release");
  if (!await_acknowledgement(run, "released.ok", "released")) return finish(run, false);
  return finish(run, true);
}

std::optional<Options> parse_options(int argc, char** argv) {
  static const std::set<std::string> known = {"--release",  "--install",      "--helper",     "--control",
                                              "--payload",  "--cancel-after", "--exit-after", "--kill-after",
                                              "--patience", "--usage-file"};
  Options options;
  for (int i = 2; i < argc; i += 2) {
    if (!known.contains(argv[i]) || i + 1 >= argc) return std::nullopt;
    options[argv[i]] = argv[i + 1];
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("install or uninstall?");
  const std::string mode = argv[1];
  if (mode != "install" && mode != "uninstall") return usage("unknown mode " + mode);
  auto options = parse_options(argc, argv);
  if (!options) return usage("bad options");
  if (!options->contains("--install")) return usage("--install is required");
  if (mode == "install" && !options->contains("--release") && !options->contains("--payload"))
    return usage("--release is required to install");

  Run run;
  run.options = *options;
  run.uninstall = mode == "uninstall";
  run.install = fs::absolute(options->at("--install"));
  if (auto it = options->find("--patience"); it != options->end())
    run.patience = std::chrono::seconds(std::stoi(it->second));
  const std::string helper = options->contains("--helper") ? options->at("--helper") : VELMORA_AGENT;

  bool own_control = false;
  if (auto it = options->find("--control"); it != options->end()) {
    run.control = fs::absolute(it->second);
  } else {
    std::string pattern = (fs::temp_directory_path() / "velmora-setup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return usage("cannot make a control folder");
    run.control = pattern;
    own_control = true;
  }
  fs::path payload;
  if (auto it = options->find("--payload"); it != options->end())
    payload = fs::absolute(it->second);
  else if (options->contains("--release"))
    payload = fs::absolute(options->at("--release")) / layout::kUpdateSeedFolder;
  else
    payload = run.control / "no-payload";  // an uninstall copies nothing

  ::signal(SIGPIPE, SIG_IGN);
  if (!run.helper.start({helper, "--installer-helper", run.install.string(), run.control.string(), payload.string(),
                         std::to_string(::getpid()), mode}))
    return usage("cannot start the helper");
  report("helper: " + std::to_string(run.helper.pid()));
  report("control: " + run.control.string());
  const int code = drive(run);
  // A setup program that leaves early leaves its control folder to the helper.
  if (own_control && !run.options.contains("--exit-after")) {
    std::error_code ignored;
    fs::remove_all(run.control, ignored);
  }
  return code;
}
