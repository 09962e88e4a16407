// The machine-level commands the pages offer directly: the programs running
// now (for the tunnel's exclusions) and the start-at-log-on entry.
import { invoke } from "../bridge/ipc";

/** Image names of the programs running now, as the system lists them. */
export const getRunningProcesses = (): Promise<string[]> => invoke("get_running_processes");

/** Whether the start-at-log-on entry exists. */
export const getAutostart = (): Promise<boolean> => invoke("get_autostart");

/** Who is signed in and which account the program runs as, when the two differ (start at log-on cannot work then). */
export interface AutostartAccount {
  signedIn: string;
  runsAs: string;
}
export const getAutostartAccount = (): Promise<AutostartAccount | null> =>
  invoke("get_autostart_account") as Promise<AutostartAccount | null>;

/** Creates or removes the start-at-log-on entry; rejects with the command's text. */
export const setAutostart = (enabled: boolean): Promise<void> =>
  invoke("set_autostart", { enabled }).then(() => undefined);
