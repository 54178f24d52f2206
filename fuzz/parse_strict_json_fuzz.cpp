// Any bytes: the strict reader either fails with one positioned text or gives
// a value whose compact text reads back equal and writes identically; the
// ordinary reader agrees wherever no repeated key is involved; the outline
// reader has the strict reader's outcome and the shapes of its root members.
// The JSON block pool stays off in this AddressSanitizer build, so that a use
// after free inside a tree is reported.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/block_pool.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

using namespace velmora::base;

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "invariant broken: %s: %s\n", what, detail.c_str());
  std::abort();
}

JsonOutline outline_of(const JsonValue& value) {
  JsonOutline shapes;
  if (!value.is_object()) return shapes;
  for (const auto& [key, member] : value.as_object()) {
    std::size_t size = member.is_list() ? member.as_list().size() : member.is_object() ? member.as_object().size() : 0;
    shapes[key] = {member.kind(), size};
  }
  return shapes;
}

bool has_position(const std::string& error) {
  auto at = error.rfind(" at line ");
  return at != std::string::npos && error.find(" column ", at) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto strict = parse_strict_json(bytes, 1 << 20);
  auto ordinary = parse_json(bytes);
  // Every root member of the strict value, and a key none has.
  std::vector<std::string_view> members{"\xFF"};
  if (strict && strict->is_object())
    for (const auto& [key, member] : strict->as_object()) members.push_back(key);
  auto outline = outline_strict_json(bytes, 1 << 20, members);
  if (block_pool::kPooled || block_pool::slabs_made() != 0) broken("the block pool is on", "under AddressSanitizer");
  if (strict.has_value() != outline.has_value()) broken("outline reader decides otherwise", std::string(bytes));
  if (!strict && strict.error() != outline.error()) broken("outline reader's error differs", outline.error());
  if (strict && *outline != outline_of(*strict)) broken("outline differs from the value", std::string(bytes));

  if (!strict) {
    const std::string& error = strict.error();
    if (error == "JSON size limit") broken("size limit below the input", error);
    if (error == "JSON depth limit") {
      if (!ordinary) broken("depth failure but the ordinary reader failed", ordinary.error());
      return 0;
    }
    if (!has_position(error)) broken("reader error without position", error);
    if (error.starts_with("Duplicate JSON key")) {
      if (!ordinary && ordinary.error().starts_with("Duplicate"))
        broken("ordinary reader refused a repeated key", ordinary.error());
      return 0;
    }
    // No repeated key was met before the failure, so both readers took the
    // same path.
    if (ordinary) broken("ordinary reader accepted what the strict one refused", error);
    if (ordinary.error() != error) broken("readers disagree", error + " / " + ordinary.error());
    return 0;
  }

  if (!ordinary) broken("ordinary reader refused a strict document", ordinary.error());
  if (*ordinary != *strict) broken("readers give different values", std::string(bytes));
  if (!json_depth_ok(*strict, 0)) broken("accepted value too deep", std::string(bytes));

  std::string text = write_json(*strict);
  auto back = parse_strict_json(text, text.size());
  if (!back) broken("compact text does not read back", text + " : " + back.error());
  if (*back != *strict) broken("compact text reads back different", text);
  if (write_json(*back) != text) broken("writing is not idempotent", text);
  return 0;
}
