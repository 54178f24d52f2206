// Exec to first paint: the desktop program started on the demo installation
// (installed with scripts/demo-install.sh into a folder of its own) against
// first_paint_peer, a minimal WebKitGTK window on the same splash page, on
// one Xvfb display, in one run. Each round starts both, one after the other
// (the order alternates between rounds), and times each from just before
// its fork to the line that reports its first paint on standard error:
//   program  "#1379: first paint N ms after launch"
//   peer     "painted N ms after launch"
// Both report the paint on the same probe: the load has finished and the
// page has run two animation frames. The process is then ended and every
// process that shares its standard error has ended before the next start.
// One start of each comes first and is not counted (the program's first
// start installs the seed set). Prints the median of each and the ratio.
// Usage: first_paint_bench [rounds]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent_harness.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The bench's folder under /tmp and its display, both gone on every way out.
fs::path g_work;
velmora::test_agent::Display* g_display = nullptr;

// Only a fault makes a start last this long.
constexpr auto kPatience = std::chrono::seconds(60);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "first_paint_bench: %s\n", what.c_str());
  if (g_display) g_display->server.kill_now();
  std::error_code ignored;
  if (!g_work.empty()) fs::remove_all(g_work, ignored);
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Start {
  double ms = 0;     // fork to the paint line
  std::string text;  // everything the process wrote on standard error
};

// Reads what is ready on `fd` into `text`; false at the end of the stream.
bool read_some(int fd, std::string& text, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return true;
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  text.append(buffer, static_cast<std::size_t>(n));
  return true;
}

Start start_until_painted(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& marker) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
  std::vector<char*> args, envp;
  std::vector<std::string> argv_copy = argv, env_copy = env;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto begin = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(fds[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Start start;
  std::optional<Clock::time_point> painted;
  bool open = true;
  while (open && !painted && Clock::now() - begin < kPatience) {
    open = read_some(fds[0], start.text, 100);
    if (start.text.find(marker) != std::string::npos) painted = Clock::now();
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Everything the program started (its web processes, the job keeper and
  // the backend) holds the same standard error: its end means they are gone.
  const auto ending = Clock::now();
  while (open && Clock::now() - ending < kPatience) open = read_some(fds[0], start.text, 100);
  ::close(fds[0]);
  if (!painted) die(argv[0] + " reported no first paint:\n" + start.text);
  if (open) die(argv[0] + ": processes were left running after its end");
  start.ms = std::chrono::duration<double, std::milli>(*painted - begin).count();
  return start;
}

// A process's own "<what> N ms after launch" figure, counted from its main.
std::optional<double> own_figure(const std::string& text, const std::string& what) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(what + " ([0-9]+) ms after launch"))) return std::nullopt;
  return std::stod(match[1]);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  g_work = fs::temp_directory_path() / ("velmora-first-paint-" + std::to_string(::getpid()));
  const fs::path& work = g_work;
  const fs::path install = work / "installed", data = work / "data";
  fs::create_directories(work);

  const std::string setup = "PELLOMAR_DATA_DIR=" + velmora::test_agent::quoted(data) + " " +
                            velmora::test_agent::quoted(fs::path(SOURCE_DIR) / "scripts/demo-install.sh") + " -b " +
                            velmora::test_agent::quoted(BUILD_DIR) + " " + velmora::test_agent::quoted(install) + " >" +
                            velmora::test_agent::quoted(work / "install.log") + " 2>&1";
  if (std::system(setup.c_str()) != 0)
    die("scripts/demo-install.sh failed:\n" + velmora::test_agent::read_text(work / "install.log"));

  velmora::test_agent::Display display;
  g_display = &display;
  if (display.name.empty()) die("Xvfb did not start");
  const auto env = velmora::test_agent::environment_with({{"DISPLAY", display.name},
                                                          {"WAYLAND_DISPLAY", std::nullopt},
                                                          {"PELLOMAR_DATA_DIR", data.string()},
                                                          {"PELLOMAR_NODE_EXE", std::nullopt},
                                                          {"PELLOMAR_SERVER_JS", std::nullopt}});
  const std::vector<std::string> program = {(install / "zelko-agent").string()};
  const std::vector<std::string> peer = {PEER_EXECUTABLE, (fs::path(SOURCE_DIR) / "assets").string()};
  const std::string program_marker = "#1379: first paint", peer_marker = "painted ";

  std::printf("display %s, installation %s, %d rounds\n", display.name.c_str(), install.c_str(), rounds);
  (void)start_until_painted(program, env, program_marker);
  (void)start_until_painted(peer, env, peer_marker);

  std::vector<double> program_ms, peer_ms, shown_ms, painted_ms, peer_painted_ms;
  for (int round = 0; round < rounds; ++round) {
    auto run_program = [&] {
      Start s = start_until_painted(program, env, program_marker);
      program_ms.push_back(s.ms);
      if (auto shown = own_figure(s.text, "#1379: splash shown")) shown_ms.push_back(*shown);
      if (auto painted = own_figure(s.text, "#1379: first paint")) painted_ms.push_back(*painted);
    };
    auto run_peer = [&] {
      Start s = start_until_painted(peer, env, peer_marker);
      peer_ms.push_back(s.ms);
      if (auto painted = own_figure(s.text, "painted")) peer_painted_ms.push_back(*painted);
    };
    if (round % 2 == 0) {
      run_program();
      run_peer();
    } else {
      run_peer();
      run_program();
    }
    std::printf("round %2d: program %7.1f ms   peer %7.1f ms\n", round + 1, program_ms.back(), peer_ms.back());
    std::fflush(stdout);
  }

  const double p = median(program_ms), q = median(peer_ms);
  std::printf("\nexec to first paint, median of %d rounds:\n", rounds);
  std::printf("  zelko-agent (demo installation)  %7.1f ms\n", p);
  std::printf("  first_paint_peer (minimal)       %7.1f ms\n", q);
  std::printf("  ratio program / peer             %7.2fx\n", p / q);
  if (!shown_ms.empty() && !painted_ms.empty() && !peer_painted_ms.empty())
    std::printf("from main: program's window created %.0f ms, painted %.0f ms; peer painted %.0f ms\n",
                median(shown_ms), median(painted_ms), median(peer_painted_ms));
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
