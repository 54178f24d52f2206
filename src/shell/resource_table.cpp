/*
 * Keeps the per-page table of resources under numeric ids, handed out from one counter for the
 * whole process. add, find and close work on the map. page_resources finds the calling window and
 * fetches or creates its table through webview::page_state, and resource_arg combines the two to
 * give a typed lookup.
 */
#include "shell/resource_table.hpp"

#include <atomic>

#include "webview/page_state.hpp"

namespace velmora::shell {

namespace {

// Shared by every table and starting at 1, so id 0 is never handed out and no two tables issue the
// same id.
std::atomic<std::uint32_t> next_rid{1};

}  // namespace

std::uint32_t ResourceTable::add(std::shared_ptr<PageResource> resource) {
  const std::uint32_t rid = next_rid.fetch_add(1);
  resources_.emplace(rid, std::move(resource));
  return rid;
}

// Null for an unknown id; resource_arg also turns a resource of the wrong kind into the unknown-id
// error.
std::shared_ptr<PageResource> ResourceTable::find(std::uint32_t rid) const {
  auto it = resources_.find(rid);
  return it == resources_.end() ? nullptr : it->second;
}

std::shared_ptr<PageResource> ResourceTable::close(std::uint32_t rid) {
  // Released by the caller after the entry is gone, so a resource that
  // closes others sees a consistent table.
  auto it = resources_.find(rid);
  if (it == resources_.end()) return nullptr;
  std::shared_ptr<PageResource> released = std::move(it->second);
  resources_.erase(it);
  return released;
}

// Fails when the calling window no longer exists, for example after it was destroyed mid-call.
Result<std::shared_ptr<ResourceTable>> page_resources(const Invocation& invocation) {
  auto window = invocation.app.get_window(invocation.window_label);
  if (!window) return fail("window not found: " + invocation.window_label);
  return webview::page_state<ResourceTable>(*window);
}

std::string unknown_resource(std::uint64_t rid) {
  return "resource id " + std::to_string(rid) + " is not held by this page";
}

}  // namespace velmora::shell
