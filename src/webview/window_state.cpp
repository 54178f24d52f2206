#include <glib.h>

#include "webview/toolkit_objects.hpp"

namespace velmora::webview {

Result<void> AppCore::save_window_state() {
  if (!window_state) return fail("window-state persistence is not configured");
  {
    std::lock_guard lock(windows_mutex);
    for (const auto& [label, window] : windows)
      if (window->persisted && !window->destroyed) window_state->saved[label] = window->live;
  }
  const std::string text = encode_window_states(window_state->saved);
  const std::string path = window_state->settings.file.string();
  GError* error = nullptr;
  // A temporary file beside the target, flushed, then renamed over it, and
  // the folder flushed: a crash leaves the old file or the new one.
  if (!g_file_set_contents_full(path.c_str(), text.data(), gssize(text.size()),
                                GFileSetContentsFlags(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE),
                                0644, &error)) {
    std::string message = error ? error->message : "cannot write " + path;
    if (error) g_error_free(error);
    return fail(message);
  }
  return ok();
}

}  // namespace velmora::webview
