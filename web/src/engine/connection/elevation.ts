// Tunnel mode needs administrator rights: the controller asks for them before
// a connect (connectionStore), and the Home page offers to restart with them.
import { invoke } from "../../bridge/ipc";

/**
 * Restarts the program elevated. When the restart goes ahead this instance
 * ends and the promise never settles; it resolves with false when the user
 * declined the prompt and with true when the program already runs elevated.
 */
export function requestAdminRestart(): Promise<boolean> {
  return invoke("request_admin_restart");
}
