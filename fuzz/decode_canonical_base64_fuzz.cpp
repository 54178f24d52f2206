// Any text that decodes is exactly the encoding of its bytes, and any bytes
// encode to a text that decodes back to them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding/base64.hpp"

using namespace velmora::base;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto decoded = decode_canonical_base64(input);
  if (decoded && encode_base64(*decoded) != input) {
    std::fprintf(stderr, "decoded text is not canonical\n");
    std::abort();
  }
  if (!decoded && decoded.error().empty()) {
    std::fprintf(stderr, "empty error text\n");
    std::abort();
  }

  std::string encoded = encode_base64(input);
  auto back = decode_canonical_base64(encoded);
  if (!back || *back != input) {
    std::fprintf(stderr, "encoding does not decode back: %s\n", back ? "different bytes" : back.error().c_str());
    std::abort();
  }
  return 0;
}
