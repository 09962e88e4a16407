// What the Home page's button, picker and banner do to the stores.
import { apiClient } from "../../../account/apiClient";
import { shell } from "../../../bridge/plugins";
import { connectionStore } from "../../../engine/connection/connectionStore";
import { SITE_BASE } from "../../../engine/site";
import { serversStore } from "../../../engine/stores/serversStore";

// The service's web site (a build setting), where the magic link cannot be had.
export { SITE_BASE };

export async function pressConnect(): Promise<void> {
  const connection = connectionStore.getState();
  // The user takes over from the automatic selection.
  if (connection.autoSelectEnabled) connection.stopAutoSelect();
  if (connection.status === "connected" || connection.status === "connecting") await connection.disconnect();
  else await connection.connect();
}

export async function chooseTarget(id: string): Promise<void> {
  if (serversStore.getState().activeServerId === id) return;
  const connection = connectionStore.getState();
  if (connection.autoSelectEnabled) connection.stopAutoSelect();
  serversStore.getState().setActiveServer(id);
  const { status } = connectionStore.getState();
  if (status === "connected" || status === "connecting") {
    await connectionStore.getState().disconnect("user_initiated");
    await connectionStore.getState().connect();
  }
}

/**
 * Opens the account's magic link in the browser, or the web site when there
 * is none to be had; the address that would not open (null when one did).
 */
export async function openExtendPage(): Promise<string | null> {
  let url: string | undefined;
  try {
    url = (await apiClient.getMagicLink()).url;
    if (!url) throw new Error("no address in the answer");
    await shell.open(url);
    return null;
  } catch (e) {
    console.error("Failed to get magic link:", e);
  }
  try {
    await shell.open(SITE_BASE);
    return null;
  } catch (err) {
    console.error(err);
    // No browser opens: the user takes the address elsewhere, the signed-in one when there is one.
    return url || SITE_BASE;
  }
}
