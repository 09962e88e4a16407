// The window coming back to the user (from the tray, or by a second launch),
// for the account views that refresh what may have changed meanwhile.
import { listenUntilCleanup } from "../bridge/listenUntilCleanup";

/** Calls `handler` on every `window-shown` until the returned function is called. */
export const onWindowShown = (handler: () => void): (() => void) => listenUntilCleanup("window-shown", handler);
