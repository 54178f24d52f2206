// Times verify_inventory_tree on a generated release tree of about 500 MB
// (8,000 small files in nested folders and ten files of 10 to 60 MB) against
// GNU sha256sum over the same files, in one run on a warm page cache:
//   sha256sum -c <manifest>                 one process, checks every digest
//   xargs -0 -P4 -n64 sha256sum <file list> four processes, digests only
// Usage: inventory_bench [work-folder] [rounds]
// The folder (default /tmp/velmora-inventory-bench) is created and removed.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "update_state/inventory/tree.hpp"
#include "update_state/json/sha256.hpp"

namespace fs = std::filesystem;
using velmora::update_state::JsonList;
using velmora::update_state::JsonObject;
using velmora::update_state::JsonValue;

namespace {

struct Generated {
  JsonValue inventory;
  std::uint64_t bytes = 0;
  std::size_t files = 0;
};

// Fast, reproducible filler bytes: digest speed does not depend on content.
void fill(std::string& out, std::size_t size, std::uint64_t seed) {
  out.resize(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::size_t n = std::min<std::size_t>(8, size - i);
    for (std::size_t k = 0; k < n; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
  }
}

Generated generate(const fs::path& root, const fs::path& manifest, const fs::path& list) {
  Generated g;
  JsonList entries;
  std::ofstream sums(manifest), names(list, std::ios::binary);
  std::string content;
  auto add = [&](const std::string& relative, std::size_t size, std::uint64_t seed) {
    fill(content, size, seed);
    const fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
    const std::string digest = velmora::update_state::sha256_hex(content);
    JsonObject entry;
    entry["path"] = JsonValue(relative);
    entry["size"] = JsonValue(static_cast<std::uint64_t>(size));
    entry["objectSize"] = JsonValue(static_cast<std::uint64_t>(size ? size : 1));
    entry["sha256"] = JsonValue(digest);
    entry["objectSha256"] = JsonValue(digest);
    entries.emplace_back().data = std::move(entry);
    sums << digest << "  " << path.string() << "\n";
    names << path.string() << '\0';
    g.bytes += size;
    ++g.files;
  };
  // Big files are spread through the list, so that the parallel peer's
  // batches share them out instead of one process getting them all.
  const int big_mb[] = {10, 15, 20, 25, 30, 35, 40, 45, 55, 60};
  for (int i = 0; i < 8000; ++i) {
    if (i % 800 == 0) {
      const int b = i / 800;
      add("runtime/blob" + std::to_string(b) + ".bin", static_cast<std::size_t>(big_mb[b]) << 20,
          10000u + static_cast<std::uint64_t>(b));
    }
    // 0 to 40 KiB, spread over 40 x 5 folders two levels deep.
    const std::size_t size = (static_cast<std::size_t>(i) * 2654435761u) % 40960;
    add("lib/pkg" + std::to_string(i % 40) + "/mod" + std::to_string(i % 5) + "/file" + std::to_string(i) + ".js", size,
        static_cast<std::uint64_t>(i));
  }
  g.inventory = JsonValue(std::move(entries));
  return g;
}

template <typename F>
double seconds(F&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "peer failed: %s\n", command.c_str());
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/velmora-inventory-bench");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  fs::remove_all(work);
  const fs::path root = work / "resources";
  const fs::path manifest = work / "sha256sums.txt";
  const fs::path list = work / "files.list";
  fs::create_directories(root);

  std::printf("generating %s ...\n", root.c_str());
  const Generated g = generate(root, manifest, list);
  const double mb = static_cast<double>(g.bytes) / 1e6;
  std::printf("tree: %zu files, %.1f MB\n", g.files, mb);

  const std::string check = "sha256sum --quiet -c '" + manifest.string() + "'";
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
