/*
 * Exposes the two legacy installer digests, supplied as build-time macros, as string views.
 */
#include "update/history/legacy_installers.hpp"

namespace velmora::update {

std::string_view first_legacy_installer_sha256() { return VELMORA_LEGACY_FIRST; }
std::string_view second_legacy_installer_sha256() { return VELMORA_LEGACY_SECOND; }

}  // namespace velmora::update
