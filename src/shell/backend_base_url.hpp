#pragma once
// The URL of the first backend that was opened in window "main": set once,
// never changed, read on any thread by the handlers of "main" and its
// pop-outs to tell the backend's content from everything else.

#include <memory>
#include <optional>

#include "base/concurrency/guarded.hpp"
#include "base/url/url.hpp"

namespace velmora::shell {

class BackendBaseUrl {
 public:
  // Keeps `url` unless a URL is kept already.
  void remember(const base::Url& url) {
    if (auto held = url_.lock(); held && !**held) **held = url;
  }
  // None while unset, and when its lock is broken.
  std::optional<base::Url> get() {
    auto held = url_.lock();
    if (!held) return std::nullopt;
    return **held;
  }

 private:
  base::Guarded<std::optional<base::Url>> url_;
};

// Shared by the launcher state and the hooks of the windows that read it.
using SharedBackendBaseUrl = std::shared_ptr<BackendBaseUrl>;

}  // namespace velmora::shell
