// The window coming back to the user (from the tray, or by a second launch),
// for the account views that refresh what may have changed meanwhile.
import { listen } from "../bridge/ipc";

/** Calls `handler` on every `window-shown` until the returned function is called. */
export function onWindowShown(handler: () => void): () => void {
  let active = true;
  let stop: (() => void) | undefined;
  listen("window-shown", () => {
    if (active) handler();
  }).then(
    (unlisten) => {
      if (active) stop = unlisten;
      else unlisten();
    },
    // Without the bridge there is nothing to listen to.
    () => undefined,
  );
  return () => {
    active = false;
    stop?.();
  };
}
