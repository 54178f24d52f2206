// Any bytes as one stdout line of a backend: the line's text is well-formed
// UTF-8 with nothing left to trim; the start-up record and the control records
// read the raw bytes and the text alike, and what they accept holds up: a
// ready URL is accepted again unchanged, an update request is one the
// ordinary check also sees, a setup program's path is absolute.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/startup_record.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "shell/control_records.hpp"

using namespace velmora::shell;

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_records(std::string_view line) {
  if (auto record = velmora::backend::parse_startup_record(line);
      record && record->kind == velmora::backend::StartupRecord::Kind::ready) {
    auto again = velmora::backend::validate_startup_url(record->url);
    if (!again || *again != record->url) broken("accepted URL not accepted again", record->url);
  }
  if (parse_update_control_record(line) && !is_update_request(line)) broken("update record not seen as one", line);
  if (auto program = parse_installer_handoff(line); program && keep_absolute_path(*program) != *program)
    broken("setup program path not absolute", *program);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = velmora::backend::startup_line_text(bytes);
  if (!velmora::base::is_valid_utf8(text)) broken("line text is not UTF-8", text);
  if (velmora::base::trim_unicode_whitespace(text) != text) broken("line text not trimmed", text);
  if (velmora::base::trim_unicode_whitespace(bytes).size() > bytes.size()) broken("trim grew the bytes", bytes);
  check_records(bytes);
  check_records(text);
  return 0;
}
