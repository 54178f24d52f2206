// A fresh installation and an upgrade of the demo release through the setup
// tool and the real installer helper, each against its floor on the same
// machine in one run:
//
// - fresh: `velmora-setup install` into an empty folder, against
//   `cp -a` of the release, `sync -f` of the copy and `sha256sum` of every
//   copied file;
// - upgrade: the same over an installation of an older release (installed
//   before the timing), against moving the old copy aside with `mv`, then
//   the same copy, flush and hash.
//
// Rounds are interleaved, the order alternating; each figure is the median.
// Wall time is from the fork to the reaping of the command; CPU is the user
// and system time of the command and every process it waited for (the
// helper, and the health check the helper runs). The setup tool also
// reports the helper's own CPU and peak resident size.
//
//   install_bench [rounds=5] [work-folder=/tmp/velmora-install-bench] [large]
//
// With "large", two files of 512 MiB (the largest an inventory admits) are
// added to the release's resources, for the helper's peak memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Figures {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds, user + system of the command and its waited children
  bool ok = false;
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Runs `command` through /bin/sh, its output thrown away.
Figures run(const std::string& command) {
  Figures figures;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return figures;
  if (pid == 0) {
    // The braces keep the command's own redirections its own.
    const std::string quiet = "{ " + command + "\n} >/dev/null 2>&1";
    ::execl("/bin/sh", "sh", "-c", quiet.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  figures.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.cpu = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  figures.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return figures;
}

void must(const std::string& command) {
  if (!run(command).ok) {
    std::fprintf(stderr, "install_bench: failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Signs the laid-out release in `release` (its resources in `resources`)
// as version `version` with the catalog sequence `sequence`.
void sign(const fs::path& release, const fs::path& resources, const std::string& version, int sequence) {
  must(std::string(SIGN_TOOL) + " seed --install " + quoted(release) + " --installed --resources " + quoted(resources) +
       " --skills " + quoted(resources / "python/Lib/site-packages/pellomar/skills") + " --app-version " + version +
       " --client-version " + version + " --bootstrap " + quoted(release / "zelko-agent") + " --sequence " +
       std::to_string(sequence));
}

// The demo release as `version`, re-signed with `sequence`; with `large`
// two files of 512 MiB join its resources.
void make_release(const fs::path& release, const std::string& version, int sequence, bool large) {
  must(quoted(fs::path(SOURCE_DIR) / "scripts/make-demo.sh") + " -b " + quoted(BUILD_DIR) + " -v " + version + " " +
       quoted(release));
  if (sequence == 1 && !large) return;
  const fs::path resources = release.string() + "-resources";
  fs::remove_all(resources);
  fs::rename(release / "resources", resources);
  fs::remove_all(release / "update-seed");
  fs::remove(release / "distribution.json");
  if (large) {
    for (const char* name : {"large-1.bin", "large-2.bin"})
      must("head -c 536870912 /dev/urandom > " + quoted(resources / "app" / name));
  }
  sign(release, resources, version, sequence);
  fs::remove_all(resources);
}

struct Helper {
  double cpu = 0;
  double peak_mib = 0;
};

Helper read_helper_usage(const fs::path& file) {
  double user = 0, system = 0, peak_kib = 0;
  std::ifstream(file) >> user >> system >> peak_kib;
  return Helper{user + system, peak_kib / 1024};
}

struct Work {
  fs::path root;
  fs::path old_release, new_release;
  fs::path install() const { return root / "install"; }
  fs::path data() const { return root / "data"; }
  fs::path copy() const { return root / "copy"; }
  fs::path usage() const { return root / "usage"; }
};

std::string setup_command(const Work& work, const fs::path& release) {
  return "PELLOMAR_DATA_DIR=" + quoted(work.data()) + " " + SETUP_TOOL + " install --release " + quoted(release) +
         " --install " + quoted(work.install()) + " --helper " + AGENT + " --usage-file " + quoted(work.usage());
}

std::string hash_command(const fs::path& folder) {
  return "find " + quoted(folder) + " -type f -print0 | xargs -0 sha256sum";
}

void clean(const Work& work) {
  for (const fs::path& p : {work.install(), work.data(), work.copy(), fs::path(work.copy().string() + ".old")})
    fs::remove_all(p);
  must("sync");
}

struct Series {
  std::vector<double> wall, cpu, peer_wall, peer_cpu, helper_cpu, helper_peak, wall_ratio, cpu_ratio;
  void add(const Figures& ours, const Figures& peer, const Helper& helper) {
    wall.push_back(ours.wall);
    cpu.push_back(ours.cpu);
    peer_wall.push_back(peer.wall);
    peer_cpu.push_back(peer.cpu);
    helper_cpu.push_back(helper.cpu);
    helper_peak.push_back(helper.peak_mib);
    wall_ratio.push_back(ours.wall / peer.wall);
    cpu_ratio.push_back(ours.cpu / peer.cpu);
  }
  void print(const char* title) const {
    std::printf("%s (%zu rounds; ratio = ours / floor, at most 2.5 wall and 2 CPU wanted):\n", title, wall.size());
    std::printf("  wall      ours %7.3f s   floor %7.3f s   ratio of medians %.2f   median of ratios %.2f\n",
                median(wall), median(peer_wall), median(wall) / median(peer_wall), median(wall_ratio));
    std::printf("  cpu       ours %7.3f s   floor %7.3f s   ratio of medians %.2f   median of ratios %.2f\n",
                median(cpu), median(peer_cpu), median(cpu) / median(peer_cpu), median(cpu_ratio));
    std::printf("  helper    cpu %7.3f s (%.2f x the floor's)   peak resident %.1f MiB\n", median(helper_cpu),
                median(helper_cpu) / median(peer_cpu), median(helper_peak));
  }
};

// One fresh installation and its floor, in the order `ours_first` says.
void fresh_round(const Work& work, bool ours_first, Series& series) {
  Figures ours, peer;
  for (int turn = 0; turn < 2; ++turn) {
    clean(work);
    if ((turn == 0) == ours_first) {
      ours = run(setup_command(work, work.old_release));
      if (!ours.ok) {
        std::fprintf(stderr, "install_bench: the installation failed\n");
        std::exit(1);
      }
    } else {
      peer = run("cp -a " + quoted(work.old_release) + " " + quoted(work.copy()) + " && sync -f " +
                 quoted(work.copy()) + " && " + hash_command(work.copy()));
    }
  }
  series.add(ours, peer, read_helper_usage(work.usage()));
}

// One upgrade over an installation of the older release, and its floor.
void upgrade_round(const Work& work, bool ours_first, Series& series) {
  Figures ours, peer;
  for (int turn = 0; turn < 2; ++turn) {
    clean(work);
    if ((turn == 0) == ours_first) {
      must(setup_command(work, work.old_release));
      must("sync");
      ours = run(setup_command(work, work.new_release));
      if (!ours.ok) {
        std::fprintf(stderr, "install_bench: the upgrade failed\n");
        std::exit(1);
      }
    } else {
      must("cp -a " + quoted(work.old_release) + " " + quoted(work.copy()) + " && sync");
      const std::string aside = quoted(fs::path(work.copy().string() + ".old"));
      peer = run("mv " + quoted(work.copy()) + " " + aside + " && sync -f " + aside + " && cp -a " +
                 quoted(work.new_release) + " " + quoted(work.copy()) + " && sync -f " + quoted(work.copy()) + " && " +
                 hash_command(work.copy()));
    }
  }
  series.add(ours, peer, read_helper_usage(work.usage()));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path root = argc > 2 ? fs::path(argv[2]) : fs::path("/tmp/velmora-install-bench");
  const bool large = argc > 3 && std::string(argv[3]) == "large";
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: install_bench [rounds=5] [work-folder] [large]\n");
    return 2;
  }
  fs::remove_all(root);
  fs::create_directories(root);
  Work work{fs::absolute(root), fs::absolute(root) / "release-old", fs::absolute(root) / "release-new"};
  make_release(work.old_release, "2026.1214.1", 1, large);
  make_release(work.new_release, "2026.1215.1", 2, large);
  std::uintmax_t bytes = 0;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(work.old_release))
    if (entry.is_regular_file()) bytes += entry.file_size(), ++files;
  std::printf("release: %zu files, %.1f MB\n", files, static_cast<double>(bytes) / 1e6);

  Series fresh, upgrade;
  for (int i = 0; i < rounds; ++i) {
    fresh_round(work, i % 2 == 0, fresh);
    if (!large) upgrade_round(work, i % 2 == 1, upgrade);
  }
  fresh.print("Fresh installation against cp -a + sync -f + sha256sum");
  if (!large) upgrade.print("Upgrade against mv (old aside) + cp -a + sync -f + sha256sum");
  fs::remove_all(root);
  return 0;
}
