// A refresh must not replace good servers with a provider's error page: a
// body that is a service error (in JSON or as the provider's known phrases)
// fails the refresh instead of being read as an empty list.
import { isRawProfileBody, parseSubscriptionBody } from "../../../engine/links/links";
import { fetchSubscriptionText } from "../../../engine/stores/serverProbes";
import type { ParsedSubscription } from "../../../engine/types";

const SERVICE_ERRORS = ["App is not supported", "Device limit", "Subscription expired", "Invalid subscription"].map(
  (s) => s.toLowerCase(),
);

/** Throws when the body is a service's error; otherwise its parse. */
export function checkedBody(body: string): ParsedSubscription {
  const r = body.trim();
  if (r.startsWith("{") && !isRawProfileBody(r)) {
    let value: unknown;
    try {
      value = JSON.parse(r);
    } catch {
      value = undefined;
    }
    if (typeof value === "object" && value !== null) {
      const { message, error } = value as { message?: unknown; error?: unknown };
      if (message) throw new Error(String(message));
      if (error) throw new Error(String(error));
    }
  }
  const lower = r.toLowerCase();
  if (SERVICE_ERRORS.some((phrase) => lower.includes(phrase))) throw new Error(r);
  return parseSubscriptionBody(body);
}

export async function fetchSubscriptionChecked(url: string): Promise<ParsedSubscription> {
  try {
    return checkedBody(await fetchSubscriptionText(url));
  } catch (e) {
    console.error("Failed to fetch subscription:", e);
    throw e;
  }
}
