#pragma once
// The two published legacy 0.5.4 installers, by the SHA-256 of their bytes
// (release constants set in the build configuration). The first belongs to
// a catalog's "legacyBaseline" descriptor and the skills path
// "legacy-skills"; the second is the one name accepted in a catalog's
// "legacyBaselines" object and belongs to "legacy-skill-sets/<digest>".

#include <string_view>

namespace velmora::update {

std::string_view first_legacy_installer_sha256();
std::string_view second_legacy_installer_sha256();

}  // namespace velmora::update
