#pragma once
// The resources a page holds in the shell (images, menus and tray icons),
// each under a numeric id that the page passes back.
// Each page has its own table: it goes with the page (another document in
// the window, or the window destroyed), and a page reaches only its own ids.
// Ids are never reused within the process, so a stale id never names a
// newer resource.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "shell/command_bridge.hpp"

namespace velmora::shell {

struct PageResource {
  virtual ~PageResource() = default;
  // What a page's explicit release does beyond dropping its handle (a tray
  // icon leaves the desktop); a page that goes away only drops handles.
  virtual void on_close(const webview::App&) {}
};

class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<PageResource> resource);
  std::shared_ptr<PageResource> find(std::uint32_t rid) const;
  // Takes the resource out of the table and hands it over (the caller's
  // copy is then the last the table gave); null when the page holds no
  // such id.
  std::shared_ptr<PageResource> close(std::uint32_t rid);
  std::size_t size() const { return resources_.size(); }

 private:
  std::map<std::uint32_t, std::shared_ptr<PageResource>> resources_;
};

// The table of the calling page (made on first use).
Result<std::shared_ptr<ResourceTable>> page_resources(const Invocation& invocation);

// The error text for an id the calling page does not hold.
std::string unknown_resource(std::uint64_t rid);

// The resource of kind T that argument `key` names in the calling page.
template <typename T>
Result<std::shared_ptr<T>> resource_arg(const Invocation& invocation, const std::string& key = "rid");

}  // namespace velmora::shell

#include "shell/command_args.hpp"

namespace velmora::shell {

template <typename T>
Result<std::shared_ptr<T>> resource_arg(const Invocation& invocation, const std::string& key) {
  const std::uint64_t rid = TRY(unsigned_arg(invocation, key));
  auto table = TRY(page_resources(invocation));
  auto typed = std::dynamic_pointer_cast<T>(table->find(std::uint32_t(rid)));
  if (!typed) return fail(unknown_resource(rid));
  return typed;
}

}  // namespace velmora::shell
