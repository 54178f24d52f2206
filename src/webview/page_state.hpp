#pragma once
// State that the shell keeps for the page a window shows (its event
// listeners, the resources it holds). It lives as long as that page: it is
// dropped when the window's main frame commits another document and when the
// window is destroyed, so nothing a page left behind outlives it.

#include <functional>
#include <memory>
#include <typeindex>

#include "core/result.hpp"
#include "webview/window.hpp"

namespace velmora::webview {

// The page's state of type `type`: made by `make` when the page has none yet
// (a `make` that gives nullptr makes none, and nullptr is the answer). Runs on
// the main thread; fails once the window is gone.
Result<std::shared_ptr<void>> page_state(const Window& window, std::type_index type,
                                         const std::function<std::shared_ptr<void>()>& make);

template <typename T>
Result<std::shared_ptr<T>> page_state(const Window& window) {
  auto state = page_state(window, std::type_index(typeid(T)), [] { return std::make_shared<T>(); });
  if (!state) return fail(state.error());
  return std::static_pointer_cast<T>(*state);
}

// The page's state of type T if it has one, without making it.
template <typename T>
std::shared_ptr<T> existing_page_state(const Window& window) {
  auto state = page_state(window, std::type_index(typeid(T)), [] { return std::shared_ptr<void>(); });
  return state ? std::static_pointer_cast<T>(*state) : nullptr;
}

}  // namespace velmora::webview
