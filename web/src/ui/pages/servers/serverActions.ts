// What the Servers page's cards and toolbar do to the stores: selecting and
// connecting, pings, refreshes and the export.
import { authStore } from "../../../account/authStore";
import { connectionStore } from "../../../engine/connection/connectionStore";
import { exportShareLink } from "../../../engine/links/links";
import { pingEndpoint } from "../../../engine/stores/serverProbes";
import { serversStore, userSubscriptionId, type Subscription } from "../../../engine/stores/serversStore";
import type { RawProfile } from "../../../engine/types";
import { fetchSubscriptionChecked } from "./subscriptionChecked";

const BUSY = new Set(["connected", "connecting", "disconnecting"]);

async function reconnectIfBusy(): Promise<void> {
  const connection = connectionStore.getState();
  if (!BUSY.has(connection.status)) return;
  await connection.disconnect();
  await connectionStore.getState().connect();
}

/** A click on a card: the target becomes the selection, and a live connection moves to it. */
export async function selectTarget(id: string): Promise<void> {
  const servers = serversStore.getState();
  if (servers.activeServerId === id) return;
  servers.setActiveServer(id);
  await reconnectIfBusy();
}

/** The play button of a server or group card. */
export async function playTarget(id: string): Promise<void> {
  const before = serversStore.getState().activeServerId;
  serversStore.getState().setActiveServer(id);
  if (connectionStore.getState().status === "disconnected") {
    await connectionStore.getState().connect();
  } else if (id !== before) {
    await reconnectIfBusy();
  }
}

/** The play button of a raw profile. */
export async function playRawProfile(id: string): Promise<void> {
  if (connectionStore.getState().status === "disconnected") {
    serversStore.getState().setActiveServer(id);
    await connectionStore.getState().connect();
  } else {
    await selectTarget(id);
  }
}

/** The server's latency (-1: unreachable), or null when there is no such server. */
export async function serverLatency(id: string): Promise<number | null> {
  const server = serversStore.getState().servers.find((s) => s.id === id);
  return server ? pingEndpoint(server.address, server.port) : null;
}

export async function pingServer(id: string): Promise<void> {
  const latency = await serverLatency(id);
  if (latency !== null) serversStore.getState().updateServer(id, { latency });
}

const RAW_PORT_FALLBACK = 443;

/** Where a complete configuration's proxy outbounds lead: the first server of each. */
export function rawProfileEndpoints(
  profile: Pick<RawProfile, "rawConfig" | "primaryAddress">,
): { address: string; port: number }[] {
  const endpoints: { address: string; port: number }[] = [];
  try {
    const config = JSON.parse(profile.rawConfig) as { outbounds?: unknown };
    const outbounds = Array.isArray(config?.outbounds) ? config.outbounds : [];
    for (const outbound of outbounds) {
      const settings = (outbound as { settings?: { vnext?: unknown; servers?: unknown } } | null)?.settings;
      const list = Array.isArray(settings?.vnext)
        ? settings.vnext
        : Array.isArray(settings?.servers)
          ? settings.servers
          : [];
      const first = list[0] as { address?: unknown; port?: unknown } | undefined;
      if (first && typeof first.address === "string" && first.address && typeof first.port === "number") {
        endpoints.push({ address: first.address, port: first.port });
      }
    }
  } catch {
    // An unreadable configuration still has its primary address to try.
  }
  if (endpoints.length === 0 && profile.primaryAddress) {
    endpoints.push({ address: profile.primaryAddress, port: RAW_PORT_FALLBACK });
  }
  return endpoints;
}

/** The best latency of the profile's endpoints (-1: none answers), or null when there is no such profile. */
export async function rawProfileLatency(id: string): Promise<number | null> {
  const profile = serversStore.getState().rawProfiles.find((p) => p.id === id);
  if (!profile) return null;
  const answers = await Promise.all(rawProfileEndpoints(profile).map((e) => pingEndpoint(e.address, e.port)));
  const reachable = answers.filter((ms) => ms >= 0);
  return reachable.length > 0 ? Math.min(...reachable) : -1;
}

export async function pingRawProfile(id: string): Promise<void> {
  const latency = await rawProfileLatency(id);
  if (latency !== null) serversStore.getState().updateRawProfile(id, { latency });
}

export async function refreshSubscription(subscription: Subscription): Promise<void> {
  try {
    if (subscription.id === userSubscriptionId) {
      await authStore.getState().fetchSubscription();
      const info = authStore.getState().subscription;
      if (info?.subscription_url)
        await serversStore.getState().syncUserSubscription(info.subscription_url, info.expires_at);
      return;
    }
    const parsed = await fetchSubscriptionChecked(subscription.url);
    const store = serversStore.getState();
    if (parsed.kind === "raw") {
      store.updateRawSubscription(
        subscription.id,
        parsed.profiles.map((p) => {
          const profile: RawProfile = { id: crypto.randomUUID(), kind: "raw", name: p.name, rawConfig: p.rawConfig };
          if (p.primaryAddress !== null) profile.primaryAddress = p.primaryAddress;
          return profile;
        }),
      );
    } else if (parsed.servers.length > 0) {
      store.updateSubscription(subscription.id, parsed.servers);
    }
  } catch (e) {
    console.error("Failed to refresh subscription:", e);
  }
}

/** All servers' share links, one a line; raw profiles and groups have none. */
export function exportText(): string {
  return serversStore.getState().servers.map(exportShareLink).join("\n");
}
