#pragma once
// A picture a page hands to a command (a menu item's or the tray's icon):
// the id of an image it holds, a file path, the bytes of an encoded picture,
// or {rgba, width, height}.

#include <optional>
#include <string>

#include "core/result.hpp"
#include "shell/command_bridge.hpp"
#include "webview/image_decode.hpp"

namespace velmora::shell {

// The picture of argument `key`; nullopt when absent or null.
Result<std::optional<webview::RgbaImage>> image_arg(const Invocation& invocation, const std::string& key);
// The same for a value found elsewhere (inside an options map); `key`
// names it in errors.
Result<std::optional<webview::RgbaImage>> image_from(const Invocation& invocation, const base::JsonValue* value,
                                                     const std::string& key);

}  // namespace velmora::shell
