/*
 * Keeps the backend's last port in a small file in the data directory and chooses the port for
 * each start. read_backend_port parses that file and treats anything unusable as no port;
 * remember_backend_port writes a new port only when it differs. Starts with an update context
 * never retry and delete the file on failure, so the next read finds nothing. Starts without one
 * fall back to port 0, which the diagnostic calls taking a free one, and the port of any
 * successful start is remembered.
 */
#include "shell/backend_port.hpp"

#include <string>
#include <system_error>

#include "backend/data_dir.hpp"
#include "backend/diagnostic_line.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"
#include "base/url/url.hpp"
#include "platform/basics/os_error.hpp"
#include "platform/files/whole_file.hpp"
#include "update_state/files/layout.hpp"

namespace velmora::shell {

namespace fs = std::filesystem;
using update_state::layout::kBackendPortFile;

namespace {

// The file holds a port number and perhaps some white space; anything
// longer is not one.
constexpr std::size_t kBackendPortFileLimit = 256;

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  text = base::trim_unicode_whitespace(text);
  // One leading plus sign is accepted; "+" alone becomes empty and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value stays far below the uint32 range: "70000" stops at
    // its fifth digit. Leading zeros pass, so "00080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  // Port 0 is refused, so the file can never ask for a free port.
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::uint16_t> read_backend_port(const fs::path& data_dir) {
  // Anyone with access to the data directory may have put something else
  // than a small file there: it counts as no remembered port.
  auto text = platform::read_small_file(data_dir / kBackendPortFile, kBackendPortFileLimit);
  if (!text) return std::nullopt;
  return parse_port_text(*text);
}

void remember_backend_port(const fs::path& data_dir, std::string_view url) {
  auto parsed = base::parse_url(url);
  // A URL without an explicit port leaves the file untouched.
  if (!parsed || !parsed->port) return;
  std::uint16_t port = *parsed->port;
  // Skips the write when the file already holds this port.
  if (read_backend_port(data_dir) == port) return;
  if (auto written = platform::write_whole_file(data_dir / kBackendPortFile, std::to_string(port)); !written)
    backend::print_diagnostic_line("#1205: cannot remember backend port " + std::to_string(port) + ": " +
                                   written.error());
}

Result<backend::BackendHandle> start_backend_on_port(const fs::path& port_file, const backend::BackendHost& host,
                                                     const fs::path& data_dir, std::uint16_t port) {
  auto started = backend::spawn_node_backend(host, data_dir, port);
  if (started) return started;
  std::error_code error;
  // Deleting the file makes the next read_backend_port return none instead of the port that
  // failed.
  fs::remove(port_file, error);  // an absent file is no error
  if (error)
    return fail(started.error() + "; cannot invalidate backend port: " + platform::os_error_text(error.value()));
  return started;
}

Result<backend::BackendHandle> restart_backend_after_update(const fs::path& port_file, const backend::BackendHost& host,
                                                            const fs::path& data_dir) {
  // With nothing remembered the start uses port 0, the value start_backend also uses when taking a
  // free one.
  return start_backend_on_port(port_file, host, data_dir, read_backend_port(data_dir).value_or(0));
}

Result<backend::BackendHandle> start_backend(const backend::BackendHost& host) {
  fs::path data_dir = TRY(backend::resolve_private_data_dir());
  // A host without the context query counts as having no update context.
  bool has_context = host.has_update_context ? TRY(host.has_update_context()) : false;
  auto remembered = read_backend_port(data_dir);

  // A placeholder failure; every branch below replaces it.
  Result<backend::BackendHandle> started = fail(std::string());
  // With an update context there is no second try, and a failure deletes the port file.
  if (remembered && has_context) {
    started = start_backend_on_port(data_dir / kBackendPortFile, host, data_dir, *remembered);
  } else if (remembered) {
    started = backend::spawn_node_backend(host, data_dir, *remembered);
    // Without an update context a failed remembered port is logged and retried once on port 0.
    if (!started) {
      backend::print_diagnostic_line("#1205: backend port " + std::to_string(*remembered) +
                                     " did not start, taking a free one: " + started.error());
      started = backend::spawn_node_backend(host, data_dir, 0);
    }
  } else {
    started = backend::spawn_node_backend(host, data_dir, 0);
  }
  if (!started) return started;
  // Remembers the port actually served, including the one chosen by the retry.
  remember_backend_port(data_dir, started->url);
  return started;
}

}  // namespace velmora::shell
