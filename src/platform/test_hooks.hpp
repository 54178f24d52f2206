#pragma once
// Named points at which tests observe or disturb the file layer: the order of
// writes, flushes and renames, or a link planted between a check and the step
// that relies on it. Compiled only into test builds; a release build has no
// hook and reads nothing from the environment.

#include <string_view>

#if VELMORA_TEST_HOOKS
#include <functional>

namespace velmora::platform::test_hooks {

// Called with the point's name and a detail (usually a file name). One
// observer at a time; tests install it and clear it when done.
using Observer = std::function<void(std::string_view point, std::string_view detail)>;
void set_observer(Observer observer);
void clear_observer();
void reach(std::string_view point, std::string_view detail);

// Makes path opens take the component-by-component walk that stands in for
// openat2 on kernels without it, so both roads run under the same tests.
void force_component_walk(bool on);
bool component_walk_forced();

}  // namespace velmora::platform::test_hooks

#define VELMORA_HOOK(point, detail) ::velmora::platform::test_hooks::reach((point), (detail))
#else
#define VELMORA_HOOK(point, detail) ((void)0)
#endif
