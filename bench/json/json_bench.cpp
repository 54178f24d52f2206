// Parse cost and memory of parse_strict_json against nlohmann::json's DOM
// parser on the same bytes, in one run:
//
// - repeated parses in one process, each tree freed before the next parse,
//   once with our reader first in every round and once with nlohmann first
//   (each order in its own process);
// - a fresh process per parse, the two parsers alternating which goes first;
// - a fresh process per parse of an array of zeros just under the state-file
//   limit, the largest document of the smallest values the updater accepts;
// - a plain loop in one process per parser: parse, free, parse again with
//   nothing in between, as a long-running program that reads one document
//   over and over does (the two parsers alternating which runs first).
//
// Times are medians over the rounds; a parse's cost is its parse plus the
// freeing of its tree. Memory is the rise of the peak resident size over the
// resident size just before the parse, divided by the input's bytes.
//
//   json_bench [megabytes=50] [rounds=5] [zero-rounds=1] [work-folder=/tmp/velmora-json-bench]
#include <sys/resource.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/generated_tree.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "update_state/files/limits.hpp"

using namespace velmora;
using velmora::bench::median;
using velmora::bench::seconds;
namespace fs = std::filesystem;

namespace {

// A fixed-seed generator, so every run parses the same document.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

std::string text(Random& r) {
  static const char* const kPieces[] = {"update",       "skill",       "conversation",     " ",
                                        "path/to/file", "caf\xC3\xA9", "\xE2\x82\xAC",     "line\nbreak",
                                        "quote\"d",     "tab\t",       "\xF0\x9F\x98\x80", "0123456789"};
  std::string s;
  std::size_t parts = 1 + r.below(6);
  for (std::size_t i = 0; i < parts; ++i) s += kPieces[r.below(std::size(kPieces))];
  return s;
}

std::string hex(Random& r, std::size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < digits; ++i) s += kHex[r.below(16)];
  return s;
}

base::JsonValue record(Random& r, int depth) {
  base::JsonObject o;
  o["id"] = hex(r, 8) + "-" + hex(r, 4) + "-" + hex(r, 4) + "-" + hex(r, 4) + "-" + hex(r, 12);
  o["name"] = text(r);
  o["sha256"] = hex(r, 64);
  o["size"] = base::JsonValue(r.below(1u << 30));
  o["offset"] = base::JsonValue(-static_cast<std::int64_t>(r.below(1000000)) - 1);
  o["ratio"] = base::JsonValue(static_cast<double>(r.below(1000000)) / 1024.0);
  o["enabled"] = base::JsonValue(r.below(2) == 0);
  o["note"] = nullptr;
  base::JsonList tags;
  for (std::uint64_t i = 0, n = r.below(5); i < n; ++i) tags.emplace_back(text(r));
  o["tags"] = std::move(tags);
  if (depth > 0) {
    base::JsonList children;
    for (std::uint64_t i = 0, n = 1 + r.below(3); i < n; ++i) children.push_back(record(r, depth - 1));
    o["children"] = std::move(children);
  }
  return o;
}

std::string mixed_document(std::size_t bytes) {
  Random r;
  std::string doc = "[";
  while (doc.size() < bytes) {
    if (doc.size() > 1) doc += ',';
    base::append_json(doc, record(r, static_cast<int>(r.below(4))));
  }
  doc += ']';
  return doc;
}

// "[0,0,...,0]" of at most `bytes` bytes.
std::string zeros_document(std::size_t bytes) {
  std::string doc = "[0";
  doc.reserve(bytes);
  while (doc.size() + 3 <= bytes) doc += ",0";
  doc += ']';
  return doc;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::uint64_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > std::strlen(field) && line[std::strlen(field)] == ':')
      return std::strtoull(line.c_str() + std::strlen(field) + 1, nullptr, 10) * 1024;
  }
  return 0;
}

// Lets the next reading of VmHWM start from the present resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Cost {
  double parse = 0;  // seconds
  double free = 0;   // seconds
  std::uint64_t peak_rise = 0;
  std::size_t items = 0;
};

Cost parse_ours(const std::string& doc) {
  Cost cost;
  std::optional<base::JsonValue> tree;
  cost.parse = seconds([&] {
    auto parsed = base::parse_strict_json(doc, update_state::kStateFileLimit);
    if (!parsed) {
      std::fprintf(stderr, "parse_strict_json failed: %s\n", parsed.error().c_str());
      std::exit(1);
    }
    tree.emplace(std::move(*parsed));
  });
  cost.items = tree->as_list().size();
  cost.free = seconds([&] { tree.reset(); });
  return cost;
}

Cost parse_peer(const std::string& doc) {
  Cost cost;
  std::optional<nlohmann::json> tree;
  cost.parse = seconds([&] { tree.emplace(nlohmann::json::parse(doc)); });
  cost.items = tree->size();
  cost.free = seconds([&] { tree.reset(); });
  return cost;
}

Cost parse_with(const std::string& parser, const std::string& doc) {
  return parser == "ours" ? parse_ours(doc) : parse_peer(doc);
}

// One parse in this fresh process; prints "parse free peak-rise items".
int child_once(const std::string& parser, const fs::path& file) {
  const std::string doc = read_file(file);
  reset_peak();
  const std::uint64_t before = status_bytes("VmRSS");
  Cost cost = parse_with(parser, doc);
  const std::uint64_t peak = status_bytes("VmHWM");
  cost.peak_rise = peak > before ? peak - before : 0;
  std::printf("%.9f %.9f %llu %zu\n", cost.parse, cost.free, static_cast<unsigned long long>(cost.peak_rise),
              cost.items);
  return 0;
}

// `rounds` rounds of both parsers in this process, `first` first in each;
// prints the medians "ours-parse ours-free peer-parse peer-free items".
int child_repeated(const std::string& first, const fs::path& file, int rounds) {
  const std::string doc = read_file(file);
  const std::string second = first == "ours" ? "nlohmann" : "ours";
  std::vector<double> ours_parse, ours_free, peer_parse, peer_free;
  std::size_t items = 0;
  for (int i = 0; i < rounds; ++i) {
    for (const std::string& parser : {first, second}) {
      Cost cost = parse_with(parser, doc);
      (parser == "ours" ? ours_parse : peer_parse).push_back(cost.parse);
      (parser == "ours" ? ours_free : peer_free).push_back(cost.free);
      if (items != 0 && items != cost.items) {
        std::fprintf(stderr, "parsers disagree: %zu vs %zu items\n", items, cost.items);
        return 1;
      }
      items = cost.items;
    }
  }
  std::printf("%.9f %.9f %.9f %.9f %zu\n", median(ours_parse), median(ours_free), median(peer_parse), median(peer_free),
              items);
  return 0;
}

std::uint64_t minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_minflt);
}

// `rounds` parses by one parser in this process after one that is not
// counted (it gives the process its memory); prints the medians
// "parse+free faults items" of the counted ones.
int child_loop(const std::string& parser, const fs::path& file, int rounds) {
  const std::string doc = read_file(file);
  std::vector<double> totals, faults;
  std::size_t items = 0;
  for (int i = 0; i <= rounds; ++i) {
    const std::uint64_t faults_before = minor_faults();
    const Cost cost = parse_with(parser, doc);
    if (i == 0) continue;
    totals.push_back(cost.parse + cost.free);
    faults.push_back(static_cast<double>(minor_faults() - faults_before));
    items = cost.items;
  }
  std::printf("%.9f %.0f %zu\n", median(totals), median(faults), items);
  return 0;
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

std::string run_child(const std::string& arguments) {
  const std::string command = self_path() + " " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    std::fprintf(stderr, "cannot start: %s\n", command.c_str());
    std::exit(1);
  }
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pclose(pipe) != 0) {
    std::fprintf(stderr, "child failed: %s\n", command.c_str());
    std::exit(1);
  }
  return out;
}

Cost fresh(const std::string& parser, const fs::path& file) {
  Cost cost;
  unsigned long long rise = 0;
  std::istringstream(run_child("--once " + parser + " " + file.string())) >> cost.parse >> cost.free >> rise >>
      cost.items;
  cost.peak_rise = rise;
  return cost;
}

void print_pair(const char* what, double ours, double peer) {
  std::printf("  %-22s ours %9.1f ms   nlohmann %9.1f ms   ratio %.2f\n", what, ours * 1e3, peer * 1e3, peer / ours);
}

// Fresh processes, alternating which parser starts each round.
void fresh_rounds(const char* title, const fs::path& file, std::size_t bytes, int rounds) {
  std::vector<double> ours_parse, ours_total, peer_parse, peer_total, ours_memory, peer_memory;
  for (int i = 0; i < rounds; ++i) {
    const bool ours_first = i % 2 == 0;
    Cost a = fresh(ours_first ? "ours" : "nlohmann", file);
    Cost b = fresh(ours_first ? "nlohmann" : "ours", file);
    const Cost& ours = ours_first ? a : b;
    const Cost& peer = ours_first ? b : a;
    if (ours.items != peer.items) {
      std::fprintf(stderr, "parsers disagree: %zu vs %zu items\n", ours.items, peer.items);
      std::exit(1);
    }
    ours_parse.push_back(ours.parse);
    ours_total.push_back(ours.parse + ours.free);
    peer_parse.push_back(peer.parse);
    peer_total.push_back(peer.parse + peer.free);
    ours_memory.push_back(static_cast<double>(ours.peak_rise) / static_cast<double>(bytes));
    peer_memory.push_back(static_cast<double>(peer.peak_rise) / static_cast<double>(bytes));
  }
  std::printf("%s, a fresh process per parse (%d rounds):\n", title, rounds);
  print_pair("parse", median(ours_parse), median(peer_parse));
  print_pair("parse + free", median(ours_total), median(peer_total));
  std::printf("  %-22s ours %9.2f B/B  nlohmann %9.2f B/B  ratio %.2f\n", "peak memory per byte", median(ours_memory),
              median(peer_memory), median(peer_memory) / median(ours_memory));
}

void repeated_rounds(const fs::path& file, int rounds) {
  for (const char* first : {"ours", "nlohmann"}) {
    double ours_parse = 0, ours_free = 0, peer_parse = 0, peer_free = 0;
    std::size_t items = 0;
    std::istringstream(
        run_child("--repeat " + std::string(first) + " " + file.string() + " " + std::to_string(rounds))) >>
        ours_parse >> ours_free >> peer_parse >> peer_free >> items;
    std::printf("Mixed document, repeated parses in one process, %s first in each of %d rounds:\n", first, rounds);
    print_pair("parse", ours_parse, peer_parse);
    print_pair("parse + free", ours_parse + ours_free, peer_parse + peer_free);
  }
}

void loop_rounds(const fs::path& file, int rounds) {
  std::vector<double> ours_total, peer_total, ours_faults, peer_faults;
  for (int i = 0; i < rounds; ++i) {
    for (const char* parser : i % 2 == 0 ? std::array{"ours", "nlohmann"} : std::array{"nlohmann", "ours"}) {
      double total = 0, faults = 0;
      std::size_t items = 0;
      std::istringstream(
          run_child("--loop " + std::string(parser) + " " + file.string() + " " + std::to_string(rounds))) >>
          total >> faults >> items;
      (parser == std::string("ours") ? ours_total : peer_total).push_back(total);
      (parser == std::string("ours") ? ours_faults : peer_faults).push_back(faults);
    }
  }
  std::printf("Mixed document, a plain loop of one parser in one process (%d processes of %d counted parses each):\n",
              rounds, rounds);
  print_pair("parse + free", median(ours_total), median(peer_total));
  std::printf("  %-22s ours %9.0f      nlohmann %9.0f\n", "page faults a parse", median(ours_faults),
              median(peer_faults));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--once") return child_once(argv[2], argv[3]);
  if (argc == 5 && std::string(argv[1]) == "--loop") return child_loop(argv[2], argv[3], std::atoi(argv[4]));
  if (argc == 5 && std::string(argv[1]) == "--repeat") return child_repeated(argv[2], argv[3], std::atoi(argv[4]));

  const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int zero_rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  const fs::path work = argc > 4 ? fs::path(argv[4]) : fs::path("/tmp/velmora-json-bench");
  if (megabytes == 0 || rounds <= 0 || zero_rounds <= 0) {
    std::fprintf(stderr, "usage: json_bench [megabytes=50] [rounds=5] [zero-rounds=1] [work-folder]\n");
    return 2;
  }
  fs::create_directories(work);
  const fs::path mixed_file = work / "mixed.json";
  const fs::path zeros_file = work / "zeros.json";
  const std::string mixed = mixed_document(megabytes * 1000 * 1000);
  const std::string zeros = zeros_document(update_state::kStateFileLimit - 2 * 1024 * 1024);
  write_file(mixed_file, mixed);
  write_file(zeros_file, zeros);
  std::printf("mixed document %zu bytes, zeros document %zu bytes; ratio = nlohmann / ours, above 1: ours better\n",
              mixed.size(), zeros.size());

  repeated_rounds(mixed_file, rounds);
  loop_rounds(mixed_file, rounds);
  fresh_rounds("Mixed document", mixed_file, mixed.size(), rounds);
  fresh_rounds("Zeros document", zeros_file, zeros.size(), zero_rounds);
  fs::remove_all(work);
  return 0;
}
