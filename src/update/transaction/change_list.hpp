#pragma once
// The receipt's list of what an update changes: components whose version or
// revision changed (or that are new), then new or changed skills, then
// removed skills, each group in the order of its source array.

#include "base/json/value.hpp"
#include "core/result.hpp"

namespace velmora::update {

// `current_app`/`target_app` are application descriptors, `current_skills`/
// `target_skills` skills catalogs. Texts: "Missing skills", "Missing old
// skills", "Missing string: id", "Missing string: revision" (guards that
// validated catalogs never reach).
Result<base::JsonList> build_change_list(const base::JsonValue& current_app, const base::JsonValue& target_app,
                                         const base::JsonValue& current_skills, const base::JsonValue& target_skills);

}  // namespace velmora::update
