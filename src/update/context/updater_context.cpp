/*
 * Releases held lock handles and renders a context as JSON for the backend.
 */
#include "update/context/updater_context.hpp"

#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"

namespace velmora::update {

// Also runs from the destructor and before move assignment, so a lock being overwritten closes its
// handles first. Clearing the vectors leaves nothing for a second call to touch.
void OwnershipLock::release() {
  file.reset();
  for (auto& lock : merged) lock.file.reset();
  for (auto& ancestor : ancestors) ancestor.fd.reset();
  merged.clear();
  ancestors.clear();
}

Result<std::string> describe_update_context(const UpdaterContext& context) {
  std::string install = context.installRoot.string();
  std::string data = context.dataRoot.string();
  // Both roots are checked before any JSON is built.
  if (!base::is_valid_utf8(install) || !base::is_valid_utf8(data))
    return fail("path contains invalid UTF-8 characters");
  base::JsonObject description{
      {"installRoot", std::move(install)}, {"dataRoot", std::move(data)}, {"trust", trust_to_value(context.trust)}};
  return base::write_json(description);
}

}  // namespace velmora::update
