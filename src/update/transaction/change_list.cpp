/*
 * Builds the receipt's change list by comparing two application descriptors and two skills
 * catalogs by their id members. find_by_id compares ids as JSON values, so a string id never
 * matches a numeric one. Missing members read as kNull through member(), so a revision absent on
 * both sides counts as unchanged. The target skills list is required before any skill is compared.
 * The current list is refused only after the new and changed skills have been gathered.
 */
#include "update/transaction/change_list.hpp"

#include "base/json/accessors.hpp"

namespace velmora::update {

using base::JsonList;
using base::JsonObject;
using base::JsonValue;

namespace {

// member() returns this by reference, and its static lifetime keeps those references valid.
const JsonValue kNull;

// A member as a JSON value; a missing member (or a non-object) counts as null.
const JsonValue& member(const JsonValue& value, const std::string& key) {
  const JsonValue* found = value.find(key);
  return found != nullptr ? *found : kNull;
}

const JsonList* list_member(const JsonValue& value, const std::string& key) {
  const JsonValue* found = value.find(key);
  return found != nullptr && found->is_list() ? &found->as_list() : nullptr;
}

// The first element of `list` whose `id` equals `id` as a JSON value.
const JsonValue* find_by_id(const JsonList* list, const JsonValue& id) {
  // A missing current list makes every target element count as new.
  if (list == nullptr) return nullptr;
  for (const JsonValue& element : *list)
    if (member(element, "id") == id) return &element;
  return nullptr;
}

void add_components(const JsonValue& current_app, const JsonValue& target_app, JsonList& changes) {
  const JsonList* target = list_member(target_app, "components");
  if (target == nullptr) return;
  const JsonList* current = list_member(current_app, "components");
  for (const JsonValue& component : *target) {
    const JsonValue* found = find_by_id(current, member(component, "id"));
    if (found != nullptr && member(*found, "revision") == member(component, "revision") &&
        member(*found, "version") == member(component, "version"))
      continue;
    // A component that is no object contributes only the three set members.
    JsonObject entry = component.is_object() ? component.as_object() : JsonObject{};
    // The entry starts as a copy of the target component, so its id, version, revision and any
    // other members carry over; these three keys overwrite members of the same name.
    entry["type"] = "component";
    entry["previousVersion"] = found != nullptr ? member(*found, "version") : kNull;
    entry["previousRevision"] = found != nullptr ? member(*found, "revision") : kNull;
    changes.emplace_back(std::move(entry));
  }
}

}  // namespace

Result<JsonList> build_change_list(const JsonValue& current_app, const JsonValue& target_app,
                                   const JsonValue& current_skills, const JsonValue& target_skills) {
  JsonList changes;
  add_components(current_app, target_app, changes);

  const JsonList* target = list_member(target_skills, "skills");
  if (target == nullptr) return fail("Missing skills");
  const JsonList* current = list_member(current_skills, "skills");
  for (const JsonValue& skill : *target) {
    // id and revision must be strings here, though they are compared below as JSON values.
    TRY(base::require_string_field(skill, "id"));
    TRY(base::require_string_field(skill, "revision"));
    const JsonValue* found = find_by_id(current, member(skill, "id"));
    if (found != nullptr && member(*found, "revision") == member(skill, "revision")) continue;
    JsonObject entry;
    entry["id"] = member(skill, "id");
    entry["previousRevision"] = found != nullptr ? member(*found, "revision") : kNull;
    entry["revision"] = member(skill, "revision");
    entry["type"] = "skill";
    changes.emplace_back(std::move(entry));
  }

  // Until here a missing current list only made every target skill new; refusing it now still
  // discards the partial list.
  if (current == nullptr) return fail("Missing old skills");
  for (const JsonValue& skill : *current) {
    // A current skill with no target match by id is listed as removed; its entry has
    // previousRevision but no revision member.
    if (find_by_id(target, member(skill, "id")) != nullptr) continue;
    JsonObject entry;
    entry["action"] = "removed";
    entry["id"] = member(skill, "id");
    entry["previousRevision"] = member(skill, "revision");
    entry["type"] = "skill";
    changes.emplace_back(std::move(entry));
  }
  return changes;
}

}  // namespace velmora::update
