// The resources module: a page releases a resource it holds.

#include "shell/command_args.hpp"
#include "shell/module_commands.hpp"
#include "shell/resource_table.hpp"

namespace velmora::shell {

void add_resources_commands(CommandHandlers& handlers) {
  // Releasing an id the page does not hold, or has already released, fails with the unknown-id
  // text.
  add_module_command(handlers, "resources", "close", [](const Invocation& invocation) -> Result<base::JsonValue> {
    const std::uint64_t rid = TRY(unsigned_arg(invocation, "rid"));
    auto table = TRY(page_resources(invocation));
    auto resource = table->close(std::uint32_t(rid));
    if (!resource) return fail(unknown_resource(rid));
    // Runs after the entry is removed; the resource itself goes when `resource` leaves scope at
    // the end of the handler.
    resource->on_close(invocation.app);
    return base::JsonValue(nullptr);
  });
}

}  // namespace velmora::shell
