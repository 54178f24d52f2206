// Times the recovery's verified copy of a generated release tree of about
// 515 MB of mixed sizes against the shell pipeline that gives the same
// assurance with GNU tools, in one run on a warm page cache:
//   copy       plan_trusted_copy + copy_tree_with_workers (4 workers, the
//              copy made durable, the destination verified again)
//   copy+seal  the same, then seal_backup of the destination
//   pipeline   sha256sum -c on the source, cp -r, sync, sha256sum -c on the copy
// Every destination is removed and the file system synced between runs,
// outside the timing. Usage: copy_bench [work-folder] [rounds]
// The folder (default /tmp/velmora-copy-bench) is created and removed.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../common/generated_tree.hpp"
#include "update_recovery/copy/copy_workers.hpp"
#include "update_recovery/copy/sealed_backup.hpp"

namespace fs = std::filesystem;
using velmora::bench::median;
using velmora::bench::run_shell;
using velmora::bench::seconds;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The seconds of each phase of the runs with a seal, for the breakdown.
struct Phases {
  std::vector<double> plan, copy, seal;
};

void verified_copy(const fs::path& source, const fs::path& destination, const velmora::base::JsonValue& files,
                   Phases* phases) {
  std::optional<velmora::update_recovery::CopyPlan> plan;
  const double planned = seconds([&] {
    auto made = velmora::update_recovery::plan_trusted_copy(source, files, std::nullopt);
    if (!made) die("plan_trusted_copy failed: " + made.error());
    plan = std::move(*made);
  });
  const double copied = seconds([&] {
    auto done = velmora::update_recovery::copy_tree_with_workers(plan->jobs, destination, files);
    if (!done) die("copy_tree_with_workers failed: " + done.error());
  });
  if (!phases) return;
  const double sealed = seconds([&] {
    auto seal = velmora::update_recovery::seal_backup(destination, files);
    if (!seal) die("seal_backup failed: " + seal.error());
  });
  phases->plan.push_back(planned);
  phases->copy.push_back(copied);
  phases->seal.push_back(sealed);
}

void clean(const fs::path& destination) {
  fs::remove_all(destination);
  run_shell("sync");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/velmora-copy-bench");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  fs::remove_all(work);
  const fs::path source = work / "live";
  const fs::path destination = work / "copy";
  const fs::path manifest = work / "sha256sums.txt";
  const fs::path list = work / "files.list";
  fs::create_directories(source);

  std::printf("generating %s ...\n", source.c_str());
  const velmora::bench::GeneratedTree g = velmora::bench::generate_tree(source, manifest, list);
  const double mb = static_cast<double>(g.bytes) / 1e6;
  std::printf("tree: %zu files, %.1f MB\n", g.files, mb);

  const std::string pipeline = "cd '" + source.string() + "' && sha256sum --quiet -c '" + manifest.string() +
                               "' && cp -r '" + source.string() + "' '" + destination.string() + "' && sync && cd '" +
                               destination.string() + "' && sha256sum --quiet -c '" + manifest.string() + "'";

  // Warm the page cache once for everyone, then interleave the rounds so
  // that a noisy neighbour hurts all three alike.
  run_shell("cat '" + list.string() + "' | xargs -0 cat > /dev/null");
  run_shell("sync");
  std::vector<double> copy, sealed, peer;
  Phases phases;
  for (int round = 0; round < rounds; ++round) {
    copy.push_back(seconds([&] { verified_copy(source, destination, g.inventory, nullptr); }));
    clean(destination);
    peer.push_back(seconds([&] { run_shell(pipeline); }));
    clean(destination);
    sealed.push_back(seconds([&] { verified_copy(source, destination, g.inventory, &phases); }));
    clean(destination);
  }
  const double t_copy = median(copy), t_sealed = median(sealed), t_peer = median(peer);
  std::printf("median of %d rounds, warm cache\n", rounds);
  std::printf("%-44s %8.3f s %8.0f MB/s\n", "verified copy", t_copy, mb / t_copy);
  std::printf("%-44s %8.3f s %8.0f MB/s\n", "verified copy + seal", t_sealed, mb / t_sealed);
  std::printf("%-44s %8.3f s %8.0f MB/s\n", "sha256sum -c, cp -r, sync, sha256sum -c", t_peer, mb / t_peer);
  std::printf("  of which plan %.3f s, copy with its flush and verification %.3f s, seal %.3f s\n", median(phases.plan),
              median(phases.copy), median(phases.seal));
  std::printf("ratio pipeline / verified copy:        %.2fx\n", t_peer / t_copy);
  std::printf("ratio pipeline / verified copy + seal: %.2fx\n", t_peer / t_sealed);
  fs::remove_all(work);
  return 0;
}
