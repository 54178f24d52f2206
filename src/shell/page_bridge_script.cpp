#include "shell/page_bridge_script.hpp"

namespace velmora::shell {

// A function-local static, so the text is built once on first call and the same string is returned
// after that.
const std::string& page_bridge_script() {
  // A non-ok response rejects with its parsed JSON body; a failed fetch rejects with the error as
  // text. once covers an event that arrives before listen resolves: the done flag makes it
  // unlisten as soon as the stop function exists. The early return and the non-writable
  // defineProperty keep a second run, or an opener's page, from replacing the API.
  static const std::string script = R"JS((() => {
  if (window.__VELMORA__ || window.opener) return;
  const callbacks = new Map();
  let nextCallback = 1;
  const invoke = (command, args) =>
    fetch('ipc://localhost/' + encodeURIComponent(command), {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(args === undefined ? {} : args),
    }).then(
      response => response.json().then(value => (response.ok ? value : Promise.reject(value))),
      error => Promise.reject(String(error)));
  const toTarget = target =>
    target === undefined ? {kind: 'Any'} : typeof target === 'string' ? {kind: 'AnyLabel', label: target} : target;
  const unlisten = (event, eventId, callback) => {
    callbacks.delete(callback);
    return invoke('plugin:event|unlisten', {event, eventId});
  };
  const listen = (event, handler, options) => {
    const callback = nextCallback++;
    callbacks.set(callback, handler);
    return invoke('plugin:event|listen', {event, target: toTarget(options && options.target), handler: callback})
      .then(eventId => () => unlisten(event, eventId, callback),
            error => { callbacks.delete(callback); return Promise.reject(error); });
  };
  const once = (event, handler, options) => {
    let stop = null;
    let done = false;
    return listen(event, message => {
      if (done) return;
      done = true;
      if (stop) stop();
      handler(message);
    }, options).then(unlistenFn => {
      stop = unlistenFn;
      if (done) unlistenFn();
      return unlistenFn;
    });
  };
  const emit = (event, payload) => invoke('plugin:event|emit', {event, payload});
  const emitTo = (target, event, payload) =>
    invoke('plugin:event|emit_to', {target: toTarget(target), event, payload});
  const deliver = (callback, message) => {
    const handler = callbacks.get(callback);
    if (handler) handler(message);
  };
  Object.defineProperty(window, '__VELMORA_IPC__', {value: Object.freeze({deliver})});
  Object.defineProperty(window, '__VELMORA__', {value: Object.freeze({invoke, listen, once, emit, emitTo}),
                                                enumerable: true});
})();)JS";
  return script;
}

}  // namespace velmora::shell
