#pragma once
// The port the backend last served on, remembered in the data directory's
// `backend-port` file, and the start policy around it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "backend/backend_process.hpp"
#include "core/result.hpp"

namespace velmora::shell {

// The remembered port (1..65535), or none for anything else, never an error.
std::optional<std::uint16_t> read_backend_port(const std::filesystem::path& data_dir);

// Writes the explicit port of `url` unless it is already remembered; a
// failed write prints a "#1205" line.
void remember_backend_port(const std::filesystem::path& data_dir, std::string_view url);

// A start on `port`; on failure the port file is deleted.
Result<backend::BackendHandle> start_backend_on_port(const std::filesystem::path& port_file,
                                                     const backend::BackendHost& host,
                                                     const std::filesystem::path& data_dir, std::uint16_t port);

// The restart after an update: the remembered port or 0, no retry; on
// failure the port file is deleted.
Result<backend::BackendHandle> restart_backend_after_update(const std::filesystem::path& port_file,
                                                            const backend::BackendHost& host,
                                                            const std::filesystem::path& data_dir);

// The backend start of the desktop: data directory, port choice, fallback to
// a free port without an updater context, and the port remembered.
Result<backend::BackendHandle> start_backend(const backend::BackendHost& host);

}  // namespace velmora::shell
