#pragma once
// The page-side half of the IPC bridge, injected at document start into the
// application's own pages. invoke() resolves with the command's JSON value or
// rejects with its failure text; listen() routes named events to callbacks.
//
// kBridgeKeyPlaceholder is replaced by the view's own key (see scheme.hpp),
// which the script keeps in its closure and sends with every message: only
// the frame the script was injected into can know it.
namespace nimbolane::shell {

inline constexpr const char* kBridgeKeyPlaceholder = "__NIMBOLANE_BRIDGE_KEY__";

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__NIMBOLANE__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!handler) return;
  const key = "__NIMBOLANE_BRIDGE_KEY__";
  const listeners = new Map();
  let nextId = 1;
  const toBase64 = (data) => {
    const bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
      : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const invoke = (cmd, args) => {
    const msg = (args instanceof ArrayBuffer || ArrayBuffer.isView(args))
      ? { cmd, key, bytes: toBase64(args) }
      : { cmd, key, args: args === undefined ? {} : args };
    return handler.postMessage(JSON.stringify(msg)).then(
      (text) => JSON.parse(text),
      (err) => { throw (err && typeof err.message === "string") ? err.message : String(err); });
  };
  const listen = async (event, callback) => {
    const id = nextId++;
    listeners.set(id, { event, callback });
    try {
      await invoke("plugin:event|listen", { event, handler: id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return () => {
      if (!listeners.delete(id)) return Promise.resolve(null);
      return invoke("plugin:event|unlisten", { event, eventId: id });
    };
  };
  const dispatch = (event, payload) => {
    for (const [id, l] of Array.from(listeners.entries())) {
      if (l.event !== event) continue;
      try { l.callback({ event, id, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "__NIMBOLANE__", {
    value: Object.freeze({ invoke, listen, dispatch }),
    writable: false, configurable: false,
  });
})();)JS";

}  // namespace nimbolane::shell
