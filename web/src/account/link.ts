// The root view's window onto the signed-in account. The account store and
// the notification feed are built on their own; until they are plugged in
// here the program runs signed out: no token, so none of the account's
// follow-up work starts.
import { createStore, type StoreApi } from "zustand/vanilla";

/** The parts of the account's subscription record the root view reads. */
export interface AccountSubscription {
  subscription_url?: string | null;
  expires_at?: string | number | null;
}

/** What the root view reads from the account store. */
export interface AccountState {
  token: string | null;
  subscription: AccountSubscription | null;
  fetchSubscription: () => Promise<unknown>;
}

export interface AccountLink {
  /** Any store with these fields; the account store itself fits. */
  store: Pick<StoreApi<AccountState>, "getState" | "getInitialState" | "subscribe">;
  /** Registers for web push; never throws. */
  setupPush?: () => unknown;
  /** Starts the notification feed for a token and answers its stop function. */
  startNotificationFeed?: (token: string) => () => void;
}

const signedOut: AccountLink = {
  store: createStore<AccountState>()(() => ({
    token: null,
    subscription: null,
    fetchSubscription: async () => undefined,
  })),
};

let link: AccountLink = signedOut;

/**
 * Connects the account to the root view. Call it before the first render:
 * the view subscribes to the store it finds then and never swaps it.
 */
export function plugAccount(next: AccountLink): void {
  link = next;
}

export function accountLink(): AccountLink {
  return link;
}

/** Back to signed out; for tests. */
export function unplugAccount(): void {
  link = signedOut;
}
