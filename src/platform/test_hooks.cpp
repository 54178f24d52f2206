#include "platform/test_hooks.hpp"

#if VELMORA_TEST_HOOKS
#include <atomic>
#include <mutex>

namespace velmora::platform::test_hooks {
namespace {
std::mutex observer_mutex;
Observer current_observer;
std::atomic<bool> walk_forced{false};
}  // namespace

void set_observer(Observer observer) {
  std::lock_guard lock(observer_mutex);
  current_observer = std::move(observer);
}

void clear_observer() { set_observer(nullptr); }

void reach(std::string_view point, std::string_view detail) {
  Observer observer;
  {
    std::lock_guard lock(observer_mutex);
    observer = current_observer;
  }
  // Called outside the lock so that an observer may itself use the file layer.
  if (observer) observer(point, detail);
}

void force_component_walk(bool on) { walk_forced = on; }
bool component_walk_forced() { return walk_forced; }

}  // namespace velmora::platform::test_hooks
#endif
