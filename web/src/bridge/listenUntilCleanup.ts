// A back-end event listened to for as long as a view or a store wants it.
import type { EventName } from "./events";
import { listen, type UnlistenFn } from "./ipc";

/**
 * Listens to a back-end event until the returned function runs. The
 * subscription is asynchronous, so a cleanup that comes before it is in
 * place still ends it, and nothing is delivered after the cleanup.
 */
export function listenUntilCleanup(event: EventName, handler: () => void): () => void {
  let active = true;
  let unlisten: UnlistenFn | null = null;
  listen(event, () => {
    if (active) handler();
  }).then(
    (stop) => {
      if (active) unlisten = stop;
      else stop();
    },
    // Without the bridge there is nothing to listen to.
    () => undefined,
  );
  return () => {
    active = false;
    unlisten?.();
  };
}
