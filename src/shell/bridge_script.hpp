/*
 * Gives a page its way to the host and back. A call becomes one JSON text posted to the "ipc"
 * handler, and the promise settles with the reply; events come in through dispatch, which hands
 * them to the callbacks that listen has stored. Built on invoke are replacements for alert,
 * confirm and Notification, while pointer events on marked elements become "drag" and
 * "toggle-maximize" messages to a second handler, "frame", that gives no reply.
 */
#pragma once
// The page-side half of the IPC bridge, injected at document start into the
// application's own pages. invoke() resolves with the command's JSON value or
// rejects with its failure text; listen() routes named events to callbacks.
//
// kBridgeKeyPlaceholder is replaced by the view's own key (see scheme.hpp),
// which the script keeps in its closure and sends with every message: only
// the frame the script was injected into can know it.
namespace nimbolane::shell {

// Must be spelled exactly as in the script's key constant. If the two differ, a replacement finds
// nothing, the page sends a key that is not its view's, and the shell treats its calls as coming
// from a remote origin.
inline constexpr const char* kBridgeKeyPlaceholder = "__NIMBOLANE_BRIDGE_KEY__";

// The early returns keep a second injection from redefining the frozen object and leave a page
// without the handler as it was. Binary arguments travel as base64, built in slices of 0x8000
// (32,768) bytes because one call takes a limited number of arguments: 70,000 bytes make three
// slices. listen stores its callback before it asks the host, so an event sent at once finds it,
// and removes it if the host refuses. dispatch walks a copy, so a callback may unlisten while it
// runs, and one that throws does not stop the rest.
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

  // The page's own boxes would block the web view; the shell's dialogs do not.
  // confirm() therefore answers with a promise of the choice.
  const text = (v) => (v === undefined || v === null ? "" : String(v));
  window.alert = (message) => {
    invoke("plugin:dialog|message", { message: text(message) }).catch((e) => console.error(e));
  };
  window.confirm = (message) => invoke("plugin:dialog|confirm", { message: text(message) });

  // Toasts through the shell, behind the page's usual notification interface.
  class ShellNotification {
    constructor(title, options) {
      const o = options || {};
      this.title = text(title);
      this.body = text(o.body);
      this.onclick = null; this.onshow = null; this.onerror = null; this.onclose = null;
      invoke("plugin:notification|notify", { options: { title: this.title, body: this.body } }).then(
        () => { if (typeof this.onshow === "function") this.onshow(); },
        (e) => { console.error(e); if (typeof this.onerror === "function") this.onerror(e); });
    }
    static get permission() { return "granted"; }
    static requestPermission(callback) {
      return invoke("plugin:notification|request_permission").then((state) => {
        if (typeof callback === "function") callback(state);
        return state;
      });
    }
    close() {}
    addEventListener() {}
    removeEventListener() {}
  }
  Object.defineProperty(window, "Notification", { value: ShellNotification, writable: true, configurable: true });

  // The frameless window's title bar: an element marked as a drag region
  // moves the window once the pointer moves with the button held, and a
  // double click on it maximises or restores. Marked children opt out.
  const frame = window.webkit.messageHandlers.frame;
  if (frame) {
    const inRegion = (target) => {
      const el = target instanceof Element ? target.closest("[data-shell-drag-region],[data-shell-no-drag]") : null;
      return !!el && el.hasAttribute("data-shell-drag-region");
    };
    let pressed = false;
    document.addEventListener("mousedown", (e) => { pressed = e.button === 0 && inRegion(e.target); }, true);
    document.addEventListener("mouseup", () => { pressed = false; }, true);
    document.addEventListener("mousemove", (e) => {
      if (!pressed || (e.buttons & 1) === 0) return;
      pressed = false;
      frame.postMessage("drag");
    }, true);
    document.addEventListener("dblclick", (e) => {
      if (e.button === 0 && inRegion(e.target)) frame.postMessage("toggle-maximize");
    }, true);
  }
})();)JS";

}  // namespace nimbolane::shell
