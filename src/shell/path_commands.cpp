// The path module: path text operations and the named base folders.

#include "shell/base_directories.hpp"
#include "shell/command_args.hpp"
#include "shell/module_commands.hpp"
#include "shell/path_operations.hpp"

namespace velmora::shell {

namespace {

using base::JsonValue;

constexpr std::string_view kModule = "path";

// Turns a Result<T> into a Result<JsonValue>, passing any error through unchanged.
template <typename T>
Result<JsonValue> as_json(Result<T> value) {
  if (!value) return fail(value.error());
  return JsonValue(std::move(*value));
}

}  // namespace

void add_path_commands(CommandHandlers& handlers, const ApplicationIdentity& identity) {
  auto add = [&](std::string_view name, CommandHandler handler) {
    add_module_command(handlers, kModule, name, std::move(handler));
  };
  // The lambda holds its own copy of identity.identifier, so it does not refer to `identity` after
  // registration.
  add("resolve_directory", [identifier = identity.identifier](const Invocation& invocation) -> Result<JsonValue> {
    const std::uint64_t number = TRY(unsigned_arg(invocation, "directory", UINT16_MAX));
    auto directory = base_directory_from_number(number);
    // A number that base_directory_from_number does not know fails as invalid "directory"
    // arguments and names that number.
    if (!directory) return fail(invalid_args(invocation, "directory", "unknown base folder " + std::to_string(number)));
    auto path = TRY(invocation.optional_string_arg("path"));
    auto resource_dir = invocation.app.resource_dir();
    // The context gets a copy of the resource folder when the app reports one, and no value
    // otherwise.
    BaseDirectoryContext context{identifier, resource_dir ? std::optional(*resource_dir) : std::nullopt};
    std::string base = TRY(resolve_base_directory(*directory, context));
    // A missing or empty "path" answers the base folder itself. Otherwise join_paths applies: with
    // base "/home/u", "../x" gives "/home/x", and an absolute "/etc" replaces the base.
    if (!path || path->empty()) return JsonValue(std::move(base));
    return JsonValue(join_paths({base, *path}));
  });
  add("resolve", [](const Invocation& invocation) -> Result<JsonValue> {
    // Fails only when the current folder cannot be read; relative parts are taken below it.
    return as_json(resolve_paths(TRY(string_list_arg(invocation, "paths"))));
  });
  add("normalize", [](const Invocation& invocation) -> Result<JsonValue> {
    return JsonValue(normalize_path(TRY(invocation.string_arg("path"))));
  });
  add("join", [](const Invocation& invocation) -> Result<JsonValue> {
    return JsonValue(join_paths(TRY(string_list_arg(invocation, "paths"))));
  });
  add("dirname", [](const Invocation& invocation) -> Result<JsonValue> {
    return JsonValue(path_dirname(TRY(invocation.string_arg("path"))));
  });
  add("extname", [](const Invocation& invocation) -> Result<JsonValue> {
    return as_json(path_extname(TRY(invocation.string_arg("path"))));
  });
  add("basename", [](const Invocation& invocation) -> Result<JsonValue> {
    const std::string path = TRY(invocation.string_arg("path"));
    // "path" is read and checked before the optional "ext", so a missing path is reported first.
    return as_json(path_basename(path, TRY(invocation.optional_string_arg("ext"))));
  });
  add("is_absolute", [](const Invocation& invocation) -> Result<JsonValue> {
    return JsonValue(path_is_absolute(TRY(invocation.string_arg("path"))));
  });
}

}  // namespace velmora::shell
