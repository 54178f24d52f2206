// Times the hash the program takes of its own executable at start, against
// GNU sha256sum of the same file, in one run on a warm page cache:
//   streamed   sha256_hex_of on the open file (what start-up does)
//   whole      the whole file read into memory, then hashed (the earlier way)
//   sha256sum  one process of GNU coreutils
// Usage: startup_hash_bench [file] [rounds]
// Without a file, a 47 MB file of filler bytes is generated in /tmp and removed.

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
#include "platform/files/files.hpp"
#include "update_state/files/file_digest.hpp"

namespace fs = std::filesystem;

namespace {

template <typename F>
double seconds(F&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string streamed(const fs::path& path) {
  auto file = velmora::platform::open_regular_file(path);
  if (!file) die("open failed: " + file.error().text());
  auto digest = velmora::update_state::sha256_hex_of(*file);
  if (!digest) die("hash failed: " + digest.error());
  return *digest;
}

std::string whole(const fs::path& path) {
  auto file = velmora::platform::open_regular_file(path);
  if (!file) die("open failed: " + file.error().text());
  auto bytes = velmora::platform::read_at_most(*file, UINT64_MAX);
  if (!bytes) die("read failed: " + bytes.error().text());
  return velmora::base::sha256_hex(*bytes);
}

void generate(const fs::path& path, std::size_t size) {
  std::string content(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    content[i] = static_cast<char>(x);
  }
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
}

}  // namespace

int main(int argc, char** argv) {
  const bool generated = argc <= 1;
  const fs::path file = generated ? fs::path("/tmp/velmora-startup-hash-bench.bin") : fs::path(argv[1]);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 11;
  if (generated) generate(file, 47'000'000);
  const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
  std::printf("file: %s, %.1f MB\n", file.c_str(), mb);

  const std::string expected = streamed(file);  // also warms the page cache
  if (whole(file) != expected) die("the two ways disagree");
  const std::string peer = "sha256sum '" + file.string() + "' > /dev/null";

  std::vector<double> ours, before, gnu;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(seconds([&] {
      if (streamed(file) != expected) die("streamed digest changed");
    }));
    before.push_back(seconds([&] {
      if (whole(file) != expected) die("whole-file digest changed");
    }));
    gnu.push_back(seconds([&] {
      if (std::system(peer.c_str()) != 0) die("sha256sum failed");
    }));
  }
  const double t_ours = median(ours), t_before = median(before), t_gnu = median(gnu);
  std::printf("median of %d rounds, warm cache\n", rounds);
  std::printf("%-28s %8.1f ms %8.0f MB/s\n", "streamed (start-up now)", t_ours * 1e3, mb / t_ours);
  std::printf("%-28s %8.1f ms %8.0f MB/s\n", "read whole, then hash", t_before * 1e3, mb / t_before);
  std::printf("%-28s %8.1f ms %8.0f MB/s\n", "sha256sum", t_gnu * 1e3, mb / t_gnu);
  std::printf("ratio sha256sum / streamed:         %.2fx\n", t_gnu / t_ours);
  std::printf("ratio sha256sum / read whole:       %.2fx\n", t_gnu / t_before);
  std::printf("ratio read whole / streamed:        %.2fx\n", t_before / t_ours);
  if (generated) fs::remove(file);
  return 0;
}
