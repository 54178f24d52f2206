/*
 * Returns the window's state for `type` from inside with_window and calls make only when none is
 * stored yet; a null result from make is returned but not stored, so the next call tries make
 * again.
 */
#include "webview/page_state.hpp"

#include "webview/toolkit_objects.hpp"

namespace velmora::webview {

Result<std::shared_ptr<void>> page_state(const Window& window, std::type_index type,
                                         const std::function<std::shared_ptr<void>()>& make) {
  return with_window(window.core(), [&](WindowCore& core) -> Result<std::shared_ptr<void>> {
    auto found = core.page_state.find(type);
    if (found != core.page_state.end()) return found->second;
    std::shared_ptr<void> made = make();
    if (made) core.page_state.emplace(type, made);
    return made;
  });
}

}  // namespace velmora::webview
