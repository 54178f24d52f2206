#pragma once
// The bytes of the trust record named by the build setting VELMORA_TRUST_FILE,
// generated at configure time. There is no other source of the record.

#include <string_view>

namespace velmora::update {

std::string_view embedded_trust_text();

}  // namespace velmora::update
