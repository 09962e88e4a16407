// The two questions the views ask the back end about servers they hold: how
// far away an endpoint is, and what a subscription address serves. Views
// reach the back end only through the engine, so they come here.
import { invoke } from "../../bridge/ipc";

/** The endpoint's TCP latency in ms, or -1 when it cannot be reached (the back end's failure counts as unreachable). */
export async function pingEndpoint(address: string, port: number): Promise<number> {
  try {
    return Number(await invoke("ping_server", { address, port }));
  } catch {
    return -1;
  }
}

/** The body a subscription address serves; rejects with the back end's failure text. */
export async function fetchSubscriptionText(url: string): Promise<string> {
  return String(await invoke("fetch_subscription", { url }));
}
