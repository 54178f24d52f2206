#pragma once
// The named base folders a page may resolve paths against, by the numbers
// pages use for them, on this desktop's folder conventions: the XDG base
// folders ($XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME,
// $XDG_RUNTIME_DIR, $XDG_BIN_HOME, each only when absolute, else its
// default below $HOME), the user's named folders from user-dirs.dirs in the
// configuration folder, and the application's folders below the base ones,
// named by its identifier.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::shell {

enum class BaseDirectory : std::uint16_t {
  Audio = 1,
  Cache = 2,
  Config = 3,
  Data = 4,
  LocalData = 5,
  Document = 6,
  Download = 7,
  Picture = 8,
  Public = 9,
  Video = 10,
  Resource = 11,
  Temp = 12,
  AppConfig = 13,
  AppData = 14,
  AppLocalData = 15,
  AppCache = 16,
  AppLog = 17,
  Desktop = 18,
  Executable = 19,
  Font = 20,
  Home = 21,
  Runtime = 22,
  Template = 23,
};

std::optional<BaseDirectory> base_directory_from_number(std::uint64_t number);
std::string_view base_directory_name(BaseDirectory directory);

struct BaseDirectoryContext {
  std::string identifier;  // "ai.velmora.desktop"
  std::optional<std::filesystem::path> resource_dir;
};

// The folder, or an error when this desktop has none (no $HOME, no entry in
// user-dirs.dirs, no runtime folder).
Result<std::string> resolve_base_directory(BaseDirectory directory, const BaseDirectoryContext& context);

}  // namespace velmora::shell
