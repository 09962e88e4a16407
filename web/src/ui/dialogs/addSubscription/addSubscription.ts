// Adding a subscription: its address is fetched once, and what it serves
// decides whether it brings servers or a provider's complete configurations.
import { parseSubscriptionBody } from "../../../engine/links/links";
import { fetchSubscriptionText } from "../../../engine/stores/serverProbes";
import { serversStore, type Subscription } from "../../../engine/stores/serversStore";
import type { RawProfile } from "../../../engine/types";

export type AddOutcome = { ok: true } | { ok: false; bytes: number; preview: string } | { ok: false; error: string };

const PREVIEW_LENGTH = 200;

function hostName(address: string): string {
  try {
    return new URL(address).hostname;
  } catch {
    return address;
  }
}

export async function addSubscriptionFrom(address: string, name: string): Promise<AddOutcome> {
  const url = address.trim();
  let body: string;
  try {
    body = await fetchSubscriptionText(url);
  } catch (e) {
    // A command rejects with its bare failure text, which is no Error.
    return { ok: false, error: e instanceof Error && e.message ? e.message : "Failed to fetch subscription" };
  }
  const parsed = parseSubscriptionBody(body);
  const subscription: Subscription = {
    id: crypto.randomUUID(),
    name: name.trim() || hostName(url),
    url,
    updatedAt: Date.now(),
  };
  const store = serversStore.getState();
  if (parsed.kind === "raw") {
    const profiles: RawProfile[] = parsed.profiles.map((p) => {
      const profile: RawProfile = { id: crypto.randomUUID(), kind: "raw", name: p.name, rawConfig: p.rawConfig };
      if (p.primaryAddress !== null) profile.primaryAddress = p.primaryAddress;
      return profile;
    });
    store.addRawSubscription(subscription, profiles);
    return { ok: true };
  }
  if (parsed.servers.length > 0) {
    store.addSubscription(subscription, parsed.servers);
    return { ok: true };
  }
  const trimmed = body.trim();
  return { ok: false, bytes: body.length, preview: trimmed.slice(0, PREVIEW_LENGTH).replace(/\s+/g, " ") };
}
