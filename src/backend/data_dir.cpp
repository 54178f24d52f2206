/*
 * Decides where the desktop keeps its data: an override variable as given, otherwise a per-user
 * data folder plus the layout's folder name. When the default is in use and the target holds
 * nothing, a legacy profile folder is first moved into place. The folder is then created and
 * canonicalised, and a named guard derived from its lowered path keeps a second instance from
 * owning the same folder.
 */
#include "backend/data_dir.hpp"

#include <cstdint>
#include <cstdio>
#include <system_error>

#include "backend/diagnostic_line.hpp"
#include "base/text/unicode_text.hpp"
#include "base/text/white_space.hpp"
#include "platform/basics/environment.hpp"
#include "platform/basics/os_error.hpp"
#include "platform/files/files.hpp"
#include "update_state/files/layout.hpp"

namespace velmora::backend {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> non_empty_env(std::string_view name) {
  auto value = platform::env_var(name);
  // An empty value counts as unset, for every variable read through this helper.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The per-user application data folder: APPDATA where it is set (as on
// Windows), else the XDG data home.
std::optional<fs::path> application_data_folder() {
  if (auto appdata = non_empty_env("APPDATA")) return fs::path(*appdata);
  if (auto xdg = non_empty_env("XDG_DATA_HOME")) return fs::path(*xdg);
  // Without APPDATA or XDG_DATA_HOME, HOME/.local/share is used, the XDG default.
  if (auto home = non_empty_env("HOME")) return fs::path(*home) / ".local" / "share";
  return std::nullopt;
}

// Empty, or absent altogether. A listing that fails on its first entry
// counts as holding one; a name that cannot be listed but exists (a file)
// holds data.
bool is_vacant(const fs::path& data) {
  std::error_code error;
  fs::directory_iterator listing(data, error);
  // A listing equal to the end iterator has no entries.
  if (!error) return listing == fs::directory_iterator();
  std::error_code meta_error;
  auto status = fs::status(data, meta_error);
  return meta_error || !fs::exists(status);
}

void move_legacy_profile(const fs::path& data) {
  fs::path legacy = update_state::layout::legacy_profile_folder(data);
  std::error_code error;
  auto legacy_status = fs::status(legacy, error);
  // With no legacy folder, or one whose status cannot be read, nothing is moved.
  if (error || !fs::exists(legacy_status)) return;
  if (!is_vacant(data)) {
    print_diagnostic_line("#1143: keeping " + platform::display_path(legacy) + " as is, " +
                          platform::display_path(data) + " already holds data");
    return;
  }
  // An empty folder of that name goes first; it may well not exist.
  if (fs::symlink_status(data, error).type() == fs::file_type::directory) fs::remove(data, error);
  fs::rename(legacy, data, error);
  // A failed move is only reported; the start goes on with a fresh data folder and the legacy one
  // left in place.
  if (error)
    print_diagnostic_line("#1143: cannot move " + platform::display_path(legacy) + " to " +
                          platform::display_path(data) + ": " + platform::os_error_text(error.value()));
}

}  // namespace

bool data_dir_overridden() { return non_empty_env(kDataDirVariable).has_value(); }

Result<fs::path> resolve_persistent_data_dir() {
  // The override is returned as written; it is neither created nor checked here.
  if (auto dir = non_empty_env(kDataDirVariable)) return fs::path(*dir);
  if (auto base = application_data_folder()) return *base / update_state::layout::kDataFolderName;
  return fail("Cannot resolve persistent desktop data directory: APPDATA or HOME is not set");
}

Result<fs::path> resolve_private_data_dir() {
  fs::path data = TRY(resolve_persistent_data_dir());
  // The legacy move applies to the default location only.
  if (!data_dir_overridden()) {
    if (!data.has_parent_path()) return fail("No data parent");
    move_legacy_profile(data);
  }
  std::error_code error;
  // create_directories also makes missing parents and succeeds when the folder already exists.
  fs::create_directories(data, error);
  if (error)
    return fail("Cannot create private desktop data directory " + platform::display_path(data) + ": " +
                platform::os_error_text(error.value()));
  // Canonicalising comes after creation because canonical fails on a path that does not exist.
  fs::path canonical = fs::canonical(data, error);
  if (error)
    return fail("Cannot resolve private desktop data directory " + platform::display_path(data) + ": " +
                platform::os_error_text(error.value()));
  return canonical;
}

std::string data_dir_guard_name(const fs::path& dir) {
  const std::string text = platform::display_path(dir);
  // Should the Unicode library fail, ASCII letters alone are lowered, so two
  // spellings of a name still agree on ASCII.
  auto mapped = base::unicode_lower(text);
  std::string lowered = mapped ? std::move(*mapped) : text;
  if (!mapped)
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  // FNV-1a, 64-bit: each byte is XORed in, then the hash is multiplied by the prime; lowering
  // first makes names that differ only in case hash alike.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : lowered) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char digits[17];
  // %016llx pads to sixteen lowercase hex digits, which with the terminator fill the 17-byte
  // buffer.
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  // On Windows this prefix places the name in the session-local object namespace.
  return std::string("Local\\PellomarDesktop-") + digits;
}

Result<DataDirGuard> acquire_data_dir_guard(const fs::path& dir) {
  auto claim = platform::claim_named_guard(data_dir_guard_name(dir));
  if (claim) return std::move(*claim);
  // Only a guard already held gets the instance message; any other failure carries the platform's
  // text.
  if (claim.error().kind == platform::NamedGuardFailure::Kind::held)
    return fail("A desktop instance already owns data directory " + platform::display_path(dir) +
                ". Close it before starting another instance.");
  return fail("Cannot create the desktop data ownership guard for " + platform::display_path(dir) + ": " +
              claim.error().text);
}

}  // namespace velmora::backend
