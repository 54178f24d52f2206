// The memory of the desktop's whole process tree once its page shows, against
// a minimal WebKitGTK window program showing the same page, in one run. See
// README.md.
//
//   tree_rss_bench [rounds]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One process's share: its resident set and its proportional set (each
// shared page divided among the processes that map it), both in kB.
struct Usage {
  std::string name;
  long rss_kb = 0;
  long pss_kb = 0;
};

struct Tree {
  std::vector<Usage> processes;
  long rss_kb() const {
    long sum = 0;
    for (const auto& p : processes) sum += p.rss_kb;
    return sum;
  }
  long pss_kb() const {
    long sum = 0;
    for (const auto& p : processes) sum += p.pss_kb;
    return sum;
  }
};

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every process below this one. The bench is a child subreaper, so the
// processes a program under test detaches (a job's warden among them) stay
// below it and are counted.
std::vector<long> descendants() {
  std::map<long, std::vector<long>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    if (state != "Z") children[parent].push_back(std::stol(name));
  }
  std::vector<long> found{::getpid()};
  for (std::size_t next = 0; next < found.size(); ++next)
    for (long child : children[found[next]]) found.push_back(child);
  found.erase(found.begin());
  return found;
}

Tree measure_tree() {
  Tree tree;
  for (long pid : descendants()) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    Usage usage;
    std::istringstream comm(read_text(proc / "comm"));
    std::getline(comm, usage.name);
    std::istringstream rollup(read_text(proc / "smaps_rollup"));
    for (std::string key; rollup >> key;) {
      long value = 0;
      if (key == "Rss:" && rollup >> value) usage.rss_kb = value;
      if (key == "Pss:" && rollup >> value) usage.pss_kb = value;
    }
    tree.processes.push_back(usage);
  }
  return tree;
}

// Waits until the tree's resident total stops moving (within 1% over two
// seconds, sampled four times a second), then measures it.
Tree settled_tree() {
  std::vector<long> samples;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    samples.push_back(measure_tree().rss_kb());
    if (samples.size() >= 8) {
      const auto [low, high] = std::minmax_element(samples.end() - 8, samples.end());
      if (*high - *low <= *high / 100 || std::chrono::steady_clock::now() > deadline) return measure_tree();
    }
    std::this_thread::sleep_for(250ms);
  }
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Reads one line from `fd` within `limit`; none when it closed or timed out.
std::optional<std::string> read_line(int fd, std::chrono::seconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (!extra.contains(text.substr(0, text.find('=')))) env.push_back(text);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// Starts `argv` with `env`; its standard streams are the given descriptors
// (-1: /dev/null).
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out, int err) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(in >= 0 ? in : null_fd, 0);
  ::dup2(out >= 0 ? out : null_fd, 1);
  ::dup2(err >= 0 ? err : null_fd, 2);
  std::vector<char*> args, vars;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  args.push_back(nullptr);
  vars.push_back(nullptr);
  ::execve(args[0], args.data(), vars.data());
  ::_exit(127);
}

// Ends `first` with SIGTERM, then whatever is left below the bench, and
// reaps everything.
void end_all(pid_t first) {
  ::kill(first, SIGTERM);
  wait_for([] { return descendants().empty(); }, 10s);
  for (long pid : descendants()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
}

struct Setup {
  fs::path work;
  fs::path install;
  fs::path data;
  fs::path peer;
};

std::optional<Tree> run_agent(const Setup& setup) {
  const fs::path log = setup.work / "agent.stderr";
  const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t agent = start({(setup.install / "zelko-agent").string()},
                            environment_with({{"PELLOMAR_DATA_DIR", setup.data.string()}}), -1, -1, err);
  ::close(err);
  // The shell navigates to the backend's page once the backend is ready.
  const bool navigated = wait_for([&] { return read_text(log).find("#1379: navigate ") != std::string::npos; }, 90s);
  std::optional<Tree> tree;
  if (navigated)
    tree = settled_tree();
  else
    std::fprintf(stderr, "the desktop did not reach its page:\n%s\n", read_text(log).c_str());
  end_all(agent);
  return tree;
}

std::optional<Tree> run_peer(const Setup& setup) {
  int in[2], out[2], shown[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(shown, O_CLOEXEC) != 0) return {};
  // The same backend the desktop starts, with the variables it is given.
  const pid_t node = start(
      {(setup.install / "resources/node/node").string(), (setup.install / "resources/app/server.js").string()},
      environment_with({{"PELLOMAR_DATA_DIR", setup.data.string()}, {"PELLOMAR_PORT", "0"}, {"PELLOMAR_DESKTOP", "1"}}),
      in[0], out[1], -1);
  ::close(in[0]);
  ::close(out[1]);
  const std::string token = "{\"type\":\"start\"}\n";
  (void)!::write(in[1], token.data(), token.size());
  std::optional<std::string> url;
  while (auto line = read_line(out[0], 30s)) {
    const auto at = line->find("\"url\":\"");
    if (line->find("\"ready\"") == std::string::npos || at == std::string::npos) continue;
    url = line->substr(at + 7, line->find('"', at + 7) - at - 7);
    break;
  }
  std::optional<Tree> tree;
  if (url) {
    const pid_t peer = start({setup.peer.string(), *url}, environment_with({}), -1, shown[1], -1);
    ::close(shown[1]);
    if (read_line(shown[0], 90s) == std::optional<std::string>("shown"))
      tree = settled_tree();
    else
      std::fprintf(stderr, "the peer did not show its page\n");
    ::kill(peer, SIGTERM);
  } else {
    ::close(shown[1]);
    std::fprintf(stderr, "the backend did not get ready\n");
  }
  ::close(shown[0]);
  ::close(in[1]);  // the backend's work is over when its input closes
  ::close(out[0]);
  end_all(node);
  return tree;
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

long median(std::vector<long> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void print_tree(const char* who, const Tree& tree) {
  std::printf("  %s, by process:\n", who);
  for (const auto& p : tree.processes)
    std::printf("    %-18s RSS %7.1f MB  PSS %7.1f MB\n", p.name.c_str(), mb(p.rss_kb), mb(p.pss_kb));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1 || !std::getenv("DISPLAY")) {
    std::fprintf(stderr, "usage: %s [rounds], on an X display\n", argv[0]);
    return 2;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  Setup setup;
  setup.work = fs::temp_directory_path() / ("velmora-tree-rss-" + std::to_string(::getpid()));
  setup.install = setup.work / "install";
  setup.data = setup.work / "data";
  setup.peer = PEER_PROGRAM;
  fs::create_directories(setup.work);
  const std::string make_demo = std::string("'") + VELMORA_SOURCE_DIR + "/scripts/make-demo.sh' -b '" +
                                VELMORA_BINARY_DIR + "' '" + setup.install.string() + "' >/dev/null";
  if (std::system(make_demo.c_str()) != 0) {
    std::fprintf(stderr, "make-demo.sh failed\n");
    return 1;
  }
  // One start of each first: the desktop's first start installs the seed
  // skills, and both warm the page cache.
  if (!run_agent(setup) || !run_peer(setup)) return 1;
  std::vector<long> agent_rss, agent_pss, peer_rss, peer_pss;
  Tree last_agent, last_peer;
  for (int round = 0; round < rounds; ++round) {
    // Interleaved, the order swapped every round.
    for (int turn = 0; turn < 2; ++turn) {
      const bool agent = (turn == 0) == (round % 2 == 0);
      auto tree = agent ? run_agent(setup) : run_peer(setup);
      if (!tree) return 1;
      (agent ? agent_rss : peer_rss).push_back(tree->rss_kb());
      (agent ? agent_pss : peer_pss).push_back(tree->pss_kb());
      (agent ? last_agent : last_peer) = *tree;
      std::printf("round %d %-6s RSS %7.1f MB  PSS %7.1f MB  (%zu processes)\n", round + 1, agent ? "zelko" : "peer",
                  mb(tree->rss_kb()), mb(tree->pss_kb()), tree->processes.size());
      std::fflush(stdout);
    }
  }
  std::printf("median  zelko  RSS %7.1f MB  PSS %7.1f MB\n", mb(median(agent_rss)), mb(median(agent_pss)));
  std::printf("median  peer   RSS %7.1f MB  PSS %7.1f MB\n", mb(median(peer_rss)), mb(median(peer_pss)));
  std::printf("ratio zelko/peer: RSS %.3fx  PSS %.3fx  (goal: at most 1.05x)\n",
              static_cast<double>(median(agent_rss)) / static_cast<double>(median(peer_rss)),
              static_cast<double>(median(agent_pss)) / static_cast<double>(median(peer_pss)));
  print_tree("zelko-agent, last round", last_agent);
  print_tree("peer, last round", last_peer);
  fs::remove_all(setup.work);
  return 0;
}
