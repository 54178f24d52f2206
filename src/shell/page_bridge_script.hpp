#pragma once
// The page-side helper that the shell's own windows ("main" and
// "startup-error") run before each page's scripts. It gives the page
// `window.__VELMORA__`:
//   invoke(command, args)          -> Promise of the result; rejected with the
//                                     error text
//   listen(event, handler, {target}) -> Promise of a function that stops it
//   once(event, handler, {target})   -> as listen, for one event
//   emit(event, payload), emitTo(target, event, payload) -> Promise
// A handler receives {event, id, payload}. A target is a window label or
// {kind, label}. A window that a page opened (a pop-out) shares the
// engine's page scripts with its opener; there the helper stays away, as
// such windows may call nothing.

#include <string>

namespace velmora::shell {

const std::string& page_bridge_script();

}  // namespace velmora::shell
