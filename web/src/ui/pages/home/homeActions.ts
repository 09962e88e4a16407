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

/** Opens the account's magic link in the browser, or the web site when there is none to be had. */
export async function openExtendPage(): Promise<void> {
  try {
    const { url } = await apiClient.getMagicLink();
    if (!url) throw new Error("no address in the answer");
    await shell.open(url);
  } catch (e) {
    console.error("Failed to get magic link:", e);
    await shell.open(SITE_BASE).catch((err: unknown) => console.error(err));
  }
}
