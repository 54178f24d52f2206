#pragma once
// Named points of a schema-1 finalize, where the crash tests stop it. In test
// builds each point reports to the platform layer's hook observer; a release
// build compiles them away.

#include <array>
#include <string_view>

#include "platform/basics/test_hooks.hpp"

namespace velmora::update_installer {

// Every point, in the order a finalize that commits reaches them.
inline constexpr std::array<std::string_view, 8> kFinalizeFaultPoints = {
    "installer.packages-installed", "installer.expectation-written",
    "installer.health-passed",      "installer.distribution-written",
    "installer.watermark-accepted", "installer.intent-rewritten",
    "installer.committed",          "installer.active-set-written",
};

}  // namespace velmora::update_installer

#if VELMORA_TEST_HOOKS
#define VELMORA_INSTALLER_POINT(name) VELMORA_HOOK((name), "")
#else
#define VELMORA_INSTALLER_POINT(name) ((void)0)
#endif
