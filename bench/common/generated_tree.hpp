#pragma once
// The release tree the file benchmarks share: about 515 MB of mixed sizes,
// 8,000 files of 0 to 40 KiB in 200 folders two levels deep and ten files
// of 10 to 60 MB spread through the list, with its inventory, a sha256sum
// manifest (paths relative to the tree) and a NUL-separated list of the
// files (absolute paths). Also the timing helpers of those benchmarks.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/encoding/sha256.hpp"
#include "base/json/value.hpp"

namespace velmora::bench {

namespace fs = std::filesystem;
using base::JsonList;
using base::JsonObject;
using base::JsonValue;

struct GeneratedTree {
  JsonValue inventory;
  std::uint64_t bytes = 0;
  std::size_t files = 0;
};

// Fast, reproducible filler bytes: digest speed does not depend on content.
inline void fill(std::string& out, std::size_t size, std::uint64_t seed) {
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

inline GeneratedTree generate_tree(const fs::path& root, const fs::path& manifest, const fs::path& list) {
  GeneratedTree g;
  JsonList entries;
  std::ofstream sums(manifest), names(list, std::ios::binary);
  std::string content;
  auto add = [&](const std::string& relative, std::size_t size, std::uint64_t seed) {
    fill(content, size, seed);
    const fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
    const std::string digest = base::sha256_hex(content);
    JsonObject entry;
    entry["path"] = JsonValue(relative);
    entry["size"] = JsonValue(static_cast<std::uint64_t>(size));
    entry["objectSize"] = JsonValue(static_cast<std::uint64_t>(size ? size : 1));
    entry["sha256"] = JsonValue(digest);
    entry["objectSha256"] = JsonValue(digest);
    entries.emplace_back(std::move(entry));
    sums << digest << "  " << relative << "\n";
    names << path.string() << '\0';
    g.bytes += size;
    ++g.files;
  };
  // Big files are spread through the list, so that a parallel peer's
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

inline void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "peer failed: %s\n", command.c_str());
    std::exit(1);
  }
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace velmora::bench
