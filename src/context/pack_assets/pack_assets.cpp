// Build tool: compresses the front-end files with brotli (22-bit window),
// lays them out in a perfect-hash table and decodes the first image of the
// icon file into raw RGBA; writes all of it as one C++ source file.
//
//   velmora_pack_assets OUT.cpp --icon icon.ico --asset /key=path ...

#include <brotli/encode.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "context/asset_hash.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes brotli_compress(const Bytes& input) {
  Bytes out(BrotliEncoderMaxCompressedSize(input.size()) + 1024);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, input.size(), input.data(), &size,
                             out.data()))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::uint16_t le16(const Bytes& b, std::size_t at) { return std::uint16_t(b.at(at) | b.at(at + 1) << 8); }
std::uint32_t le32(const Bytes& b, std::size_t at) { return le16(b, at) | std::uint32_t(le16(b, at + 2)) << 16; }

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;
};

// The first image of an .ico file, which must be stored as PNG.
Image first_icon_image(const Bytes& ico) {
  if (ico.size() < 22 || le16(ico, 0) != 0 || le16(ico, 2) != 1 || le16(ico, 4) == 0)
    throw std::runtime_error("not an icon file");
  const std::uint32_t size = le32(ico, 14);
  const std::uint32_t offset = le32(ico, 18);
  if (std::uint64_t(offset) + size > ico.size()) throw std::runtime_error("icon image out of bounds");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, ico.data() + offset, size))
    throw std::runtime_error(std::string("first icon image is no PNG: ") + image.message);
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    throw std::runtime_error("cannot decode the first icon image: " + message);
  }
  return out;
}

void write_array(std::ostream& out, const std::string& name, const Bytes& bytes) {
  out << "alignas(16) const std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n ";
    out << ' ' << unsigned(bytes[i]) << ',';
  }
  if (bytes.empty()) out << " 0";
  out << "\n};\n";
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

int run(int argc, char** argv) {
  if (argc < 2) throw std::runtime_error("usage: velmora_pack_assets OUT.cpp --icon FILE --asset /key=FILE ...");
  const std::string out_path = argv[1];
  std::string icon_path;
  std::vector<std::pair<std::string, std::string>> assets;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--icon" && i + 1 < argc) {
      icon_path = argv[++i];
    } else if (arg == "--asset" && i + 1 < argc) {
      std::string spec = argv[++i];
      auto eq = spec.find('=');
      if (eq == std::string::npos || spec.empty() || spec[0] != '/') throw std::runtime_error("bad --asset " + spec);
      assets.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }
  if (icon_path.empty() || assets.empty()) throw std::runtime_error("--icon and at least one --asset are needed");

  std::set<std::string> keys;
  for (const auto& [key, path] : assets)
    if (!keys.insert(key).second) throw std::runtime_error("key given twice: " + key);

  std::size_t slots = 1;
  while (slots < assets.size() * 2) slots *= 2;
  std::uint64_t seed = 0;
  std::vector<int> slot_of(slots, -1);
  for (;; ++seed) {
    std::fill(slot_of.begin(), slot_of.end(), -1);
    bool clash = false;
    for (std::size_t i = 0; i < assets.size() && !clash; ++i) {
      auto s = velmora::context::asset_key_hash(assets[i].first, seed) & (slots - 1);
      if (slot_of[s] >= 0) clash = true;
      slot_of[s] = int(i);
    }
    if (!clash) break;
    if (seed > 1000000) throw std::runtime_error("no perfect hash seed found");
  }

  std::ostringstream out;
  out << "// Written by velmora_pack_assets at build time. Do not edit.\n"
         "#include \"context/generated_assets.hpp\"\n\n"
         "namespace velmora::context::generated {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i)
    write_array(out, "kAsset" + std::to_string(i), brotli_compress(read_file(assets[i].second)));
  out << "\nconst AssetEntry kAssetSlots[] = {\n";
  for (std::size_t s = 0; s < slots; ++s) {
    if (slot_of[s] < 0) {
      out << "  {},\n";
    } else {
      const auto& key = assets[std::size_t(slot_of[s])].first;
      out << "  {std::string_view(" << cpp_string(key) << ", " << key.size() << "), std::span(kAsset" << slot_of[s]
          << ", sizeof kAsset" << slot_of[s] << ")},\n";
    }
  }
  out << "};\nconst std::size_t kAssetSlotCount = " << slots << ";\n"
      << "const std::uint64_t kAssetSeed = " << seed << "ULL;\n\n";
  Image icon = first_icon_image(read_file(icon_path));
  write_array(out, "kDefaultIconRgba", icon.rgba);
  out << "const std::uint32_t kDefaultIconWidth = " << icon.width << ";\n"
      << "const std::uint32_t kDefaultIconHeight = " << icon.height << ";\n\n"
      << "}  // namespace velmora::context::generated\n";

  const std::string text = out.str();
  std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + out_path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "velmora_pack_assets: " << e.what() << '\n';
    return 1;
  }
}
