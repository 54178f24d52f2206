// Times verify_inventory_tree on a generated release tree of about 500 MB
// (8,000 small files in nested folders and ten files of 10 to 60 MB) against
// GNU sha256sum over the same files, in one run on a warm page cache:
//   sha256sum -c <manifest>                 one process, checks every digest
//   xargs -0 -P4 -n64 sha256sum <file list> four processes, digests only
// Usage: inventory_bench [work-folder] [rounds]
// The folder (default /tmp/velmora-inventory-bench) is created and removed.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/generated_tree.hpp"
#include "update_state/inventory/tree.hpp"

namespace fs = std::filesystem;
using velmora::bench::median;
using velmora::bench::run_shell;
using velmora::bench::seconds;

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/velmora-inventory-bench");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  fs::remove_all(work);
  const fs::path root = work / "resources";
  const fs::path manifest = work / "sha256sums.txt";
  const fs::path list = work / "files.list";
  fs::create_directories(root);

  std::printf("generating %s ...\n", root.c_str());
  const velmora::bench::GeneratedTree g = velmora::bench::generate_tree(root, manifest, list);
  const double mb = static_cast<double>(g.bytes) / 1e6;
  std::printf("tree: %zu files, %.1f MB\n", g.files, mb);

  const std::string check = "cd '" + root.string() + "' && sha256sum --quiet -c '" + manifest.string() + "'";
  const std::string parallel = "xargs -0 -P4 -n64 sha256sum < '" + list.string() + "' > /dev/null";

  // Warm the page cache once for everyone, then interleave the rounds so
  // that a noisy neighbour hurts all three alike.
  run_shell("cat '" + list.string() + "' | xargs -0 cat > /dev/null");
  std::vector<double> ours, single, four;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(seconds([&] {
      auto result = velmora::update_state::verify_inventory_tree(root, g.inventory);
      if (!result) {
        std::fprintf(stderr, "verify_inventory_tree failed: %s\n", result.error().c_str());
        std::exit(1);
      }
    }));
    single.push_back(seconds([&] { run_shell(check); }));
    four.push_back(seconds([&] { run_shell(parallel); }));
  }
  const double t_ours = median(ours), t_single = median(single), t_four = median(four);
  std::printf("median of %d rounds, warm cache\n", rounds);
  std::printf("%-34s %8.3f s %8.0f MB/s\n", "verify_inventory_tree", t_ours, mb / t_ours);
  std::printf("%-34s %8.3f s %8.0f MB/s\n", "sha256sum -c", t_single, mb / t_single);
  std::printf("%-34s %8.3f s %8.0f MB/s\n", "xargs -P4 sha256sum", t_four, mb / t_four);
  std::printf("ratio vs sha256sum -c:        %.2fx\n", t_single / t_ours);
  std::printf("ratio vs xargs -P4 sha256sum: %.2fx\n", t_four / t_ours);
  fs::remove_all(work);
  return 0;
}
