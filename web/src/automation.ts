// Test builds only (Vite mode "automation"): the end-to-end tests and benches
// drive the real stores through these entry points where the pages they use
// offer no control for the act (the settings, the routing mode, the account
// until its pages are built) and to read state back. Importing links goes
// through the Home and Servers pages' own controls. Nothing here is in a
// product build.
import { authStore } from "./account/authStore";
import { notificationsStore } from "./account/notifications";
import { connectionStore, type DisconnectReason } from "./engine/connection/connectionStore";
import { parseShareLinks } from "./engine/links/links";
import { log } from "./engine/log";
import { logsStore, type LogLevel } from "./engine/stores/logsStore";
import { routingStore, type RoutingMode } from "./engine/stores/routingStore";
import { serversStore, userSubscriptionId } from "./engine/stores/serversStore";
import { settingsStore, type AppSettings } from "./engine/stores/settingsStore";

export interface Automation {
  /** The setup of tests whose subject is another page: servers from share links, the first one selected. */
  importShareLinks(text: string): string[];
  updateSettings(partial: Partial<AppSettings>): void;
  setRoutingMode(mode: RoutingMode): void;
  connect(): Promise<void>;
  disconnect(reason?: DisconnectReason): Promise<void>;
  /** The connection's state as plain data. */
  connection(): { status: string; error: string | null; traffic: Record<string, number> };
  logs(): { level: string; message: string }[];
  /** Writes one entry to the page's log, as any part of the program does (the benches fill the Logs page so). */
  log(level: LogLevel, message: string): void;
  /** Opens a browser sign-in session, as the sign-in dialog does; the address the user would open. */
  beginSignIn(): Promise<{ authUrl: string }>;
  /** One check of the session, as the dialog's poll makes it; the session's state. */
  checkSignIn(): Promise<string>;
  signOut(): void;
  /** The account as the page holds it; whether the token is also in local storage. */
  account(): {
    signedIn: boolean;
    tokenStored: boolean;
    email: string | null;
    plan: string | null;
    subscriptionUrl: string | null;
  };
  /** The servers of the account's own subscription. */
  accountServers(): { id: string; name: string; protocol: string }[];
  /** Makes a server the active target. */
  selectServer(id: string): void;
  /** The name of the active target, or null when none is (or it no longer exists). */
  activeTarget(): string | null;
  notifications(): { id: string; title: string; body: string; read: boolean }[];
}

declare global {
  interface Window {
    __nimbolaneAutomation?: Automation;
  }
}

export const automation: Automation = {
  importShareLinks(text) {
    const servers = parseShareLinks(text);
    if (servers.length === 0) throw new Error("no share link in the text");
    const store = serversStore.getState();
    store.importServers(servers);
    store.setActiveServer(servers[0].id);
    return servers.map((s) => s.id);
  },
  updateSettings: (partial) => settingsStore.getState().updateSettings(partial),
  setRoutingMode: (mode) => routingStore.getState().applyPreset(mode),
  connect: () => connectionStore.getState().connect(),
  disconnect: (reason) => connectionStore.getState().disconnect(reason),
  connection() {
    const { status, error, traffic } = connectionStore.getState();
    return { status, error, traffic: { ...traffic } };
  },
  logs: () => logsStore.getState().logs.map(({ level, message }) => ({ level, message })),
  log: (level, message) => log(level, message),
  async beginSignIn() {
    const data = await authStore.getState().initAppAuth();
    if (!data) throw new Error(authStore.getState().error ?? "no sign-in session");
    return { authUrl: data.auth_url };
  },
  checkSignIn: () => authStore.getState().checkAppAuth(),
  signOut: () => authStore.getState().logout(),
  account() {
    const { token, user, subscription } = authStore.getState();
    let tokenStored = false;
    try {
      tokenStored = !!token && JSON.parse(localStorage.getItem("nimbolane-auth") ?? "{}")?.state?.token === token;
    } catch {
      tokenStored = false;
    }
    return {
      signedIn: !!token,
      tokenStored,
      email: user?.email ?? null,
      plan: subscription?.plan ?? null,
      subscriptionUrl: subscription?.subscription_url ?? null,
    };
  },
  accountServers: () =>
    serversStore
      .getState()
      .servers.filter((s) => s.subscriptionId === userSubscriptionId)
      .map(({ id, name, protocol }) => ({ id, name, protocol })),
  selectServer: (id) => serversStore.getState().setActiveServer(id),
  activeTarget: () => serversStore.getState().getActiveTarget()?.name ?? null,
  notifications: () =>
    notificationsStore.getState().items.map(({ id, title, body, read }) => ({ id, title, body, read })),
};

window.__nimbolaneAutomation = automation;
