// Generates one large JSON document (nested objects, lists, texts with
// escapes and non-ASCII characters, integers and floats), then parses it in
// the same run with parse_strict_json and with nlohmann::json's DOM parser and
// prints both times and their ratio.
//
//   json_bench [megabytes=50] [rounds=3]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "update_state/json/reader.hpp"
#include "update_state/json/writer.hpp"

using namespace velmora::update_state;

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

JsonValue record(Random& r, int depth) {
  JsonObject o;
  o["id"] = hex(r, 8) + "-" + hex(r, 4) + "-" + hex(r, 4) + "-" + hex(r, 4) + "-" + hex(r, 12);
  o["name"] = text(r);
  o["sha256"] = hex(r, 64);
  o["size"] = JsonValue(r.below(1u << 30));
  o["offset"] = JsonValue(-static_cast<std::int64_t>(r.below(1000000)) - 1);
  o["ratio"] = JsonValue(static_cast<double>(r.below(1000000)) / 1024.0);
  o["enabled"] = JsonValue(r.below(2) == 0);
  o["note"] = nullptr;
  JsonList tags;
  for (std::uint64_t i = 0, n = r.below(5); i < n; ++i) tags.emplace_back(text(r));
  o["tags"] = std::move(tags);
  if (depth > 0) {
    JsonList children;
    for (std::uint64_t i = 0, n = 1 + r.below(3); i < n; ++i) children.push_back(record(r, depth - 1));
    o["children"] = std::move(children);
  }
  return o;
}

std::string generate(std::size_t bytes) {
  Random r;
  std::string doc = "[";
  while (doc.size() < bytes) {
    if (doc.size() > 1) doc += ',';
    append_json(doc, record(r, static_cast<int>(r.below(4))));
  }
  doc += ']';
  return doc;
}

template <typename F>
double best_seconds(int rounds, F&& parse_once) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) best = std::min(best, parse_once());
  return best;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (megabytes == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: json_bench [megabytes=50] [rounds=3]\n");
    return 2;
  }
  const std::string doc = generate(megabytes * 1000 * 1000);
  std::printf("document: %zu bytes, best of %d rounds each\n", doc.size(), rounds);

  std::size_t ours_items = 0;
  double ours = best_seconds(rounds, [&] {
    auto start = Clock::now();
    auto value = parse_strict_json(doc, doc.size());
    double t = seconds_since(start);
    if (!value) {
      std::fprintf(stderr, "parse_strict_json failed: %s\n", value.error().c_str());
      std::exit(1);
    }
    ours_items = value->as_list().size();
    return t;
  });

  std::size_t peer_items = 0;
  double peer = best_seconds(rounds, [&] {
    auto start = Clock::now();
    nlohmann::json value = nlohmann::json::parse(doc);
    double t = seconds_since(start);
    peer_items = value.size();
    return t;
  });

  if (ours_items != peer_items) {
    std::fprintf(stderr, "parsers disagree: %zu vs %zu records\n", ours_items, peer_items);
    return 1;
  }
  const double mb = static_cast<double>(doc.size()) / 1e6;
  std::printf("parse_strict_json  %8.1f ms  %7.1f MB/s\n", ours * 1e3, mb / ours);
  std::printf("nlohmann::json     %8.1f ms  %7.1f MB/s\n", peer * 1e3, mb / peer);
  std::printf("ratio (nlohmann time / parse_strict_json time): %.2f\n", peer / ours);
  return 0;
}
