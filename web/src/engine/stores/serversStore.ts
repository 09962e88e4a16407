import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { invoke } from "../../bridge/ipc";
import { analytics } from "../analytics";
import { parseSubscriptionBody } from "../links/links";
import { errorText, log } from "../log";
import { isRecord, pageStorage } from "./persisted";
import type { ConnectTarget, RawProfile, RawProfileDraft, Server, ServerGroup } from "../types";

export interface Subscription {
  id: string;
  name: string;
  url: string;
  updatedAt: number;
  expiresAt?: number;
}

/** The account's own subscription always lives under this id. */
export const userSubscriptionId = "__nimbolane_user__";
export const USER_SUBSCRIPTION_NAME = "Nimbolane";
export const SERVERS_STORAGE_KEY = "nimbolane-servers";
export const SERVERS_VERSION = 1;

/** The prefix of an automatic group's name; Cyrillic in every interface language. */
const AUTO_GROUP_PREFIX = "АВТО ";
const AUTO_GROUP_INTERVAL_SEC = 30;

interface ServersData {
  servers: Server[];
  groups: ServerGroup[];
  rawProfiles: RawProfile[];
  subscriptions: Subscription[];
  activeServerId: string | null;
}

export interface ServersState extends ServersData {
  _hasHydrated: boolean;

  updateServer: (id: string, partial: Partial<Server>) => void;
  /** Many pings' answers in one change (one write of the stored record). */
  setLatencies: (latencies: { servers: Map<string, number>; rawProfiles: Map<string, number> }) => void;
  removeServer: (id: string) => void;
  importServers: (servers: Server[], subscriptionId?: string) => void;
  getActiveServer: () => Server | null;
  getManualServers: () => Server[];
  getServersBySubscription: (subscriptionId: string) => Server[];
  clearServers: () => void;

  setActiveServer: (id: string | null) => void;
  getActiveTarget: () => ConnectTarget | null;

  updateGroup: (id: string, partial: Partial<ServerGroup>) => void;
  removeGroup: (id: string) => void;
  getGroupsBySubscription: (subscriptionId: string) => ServerGroup[];
  getManualGroups: () => ServerGroup[];
  getGroupMembers: (group: ServerGroup) => Server[];
  createAutoGroupForSubscription: (subscriptionId: string, name?: string) => ServerGroup | null;

  updateRawProfile: (id: string, partial: Partial<RawProfile>) => void;
  removeRawProfile: (id: string) => void;
  getRawProfilesBySubscription: (subscriptionId: string) => RawProfile[];

  addSubscription: (subscription: Subscription, servers: Server[]) => void;
  addRawSubscription: (subscription: Subscription, profiles: RawProfile[]) => void;
  removeSubscription: (id: string) => void;
  updateSubscription: (id: string, servers: Server[]) => void;
  updateRawSubscription: (id: string, profiles: RawProfile[]) => void;
  syncUserSubscription: (url: string, expiry?: string | number | null) => Promise<void>;
  clearUserSubscription: () => void;
  refreshAllSubscriptions: () => Promise<void>;
}

// ---------------------------------------------------------------- pure steps

const sameEndpoint = (a: Server, b: Server) => a.address === b.address && a.port === b.port && a.protocol === b.protocol;
const endpointKey = (s: Server) => `${s.protocol}|${s.address}|${s.port}`;

function namesTarget(data: Pick<ServersData, "servers" | "groups" | "rawProfiles">, id: string): boolean {
  return data.servers.some((s) => s.id === id) || data.groups.some((g) => g.id === id) || data.rawProfiles.some((p) => p.id === id);
}

/** The selection survives a change only while it still names something. */
function keptSelection(data: Omit<ServersData, "activeServerId" | "subscriptions">, activeServerId: string | null): string | null {
  return activeServerId !== null && namesTarget(data, activeServerId) ? activeServerId : null;
}

/**
 * Hands the old profiles' ids (and their last-connect times) to the new ones
 * by name. Names can repeat inside one subscription, so the k-th new profile
 * of a name takes the k-th old one of that name and any further ones get
 * fresh ids: one id never ends up on two profiles.
 */
export function carryProfileIds(
  old: RawProfile[],
  incoming: Array<Omit<RawProfile, "id" | "subscriptionId"> & { id?: string }>,
  subscriptionId: string,
): RawProfile[] {
  const byName = new Map<string, RawProfile[]>();
  for (const p of old) {
    const queue = byName.get(p.name);
    if (queue) queue.push(p);
    else byName.set(p.name, [p]);
  }
  return incoming.map((p) => {
    const match = byName.get(p.name)?.shift();
    const next: RawProfile = { ...p, id: match ? match.id : crypto.randomUUID(), subscriptionId };
    if (match?.lastConnected !== undefined) next.lastConnected = match.lastConnected;
    else delete next.lastConnected;
    return next;
  });
}

function profileFromDraft(draft: RawProfileDraft): Omit<RawProfile, "id" | "subscriptionId"> {
  const profile: Omit<RawProfile, "id" | "subscriptionId"> = { kind: "raw", name: draft.name, rawConfig: draft.rawConfig };
  if (draft.primaryAddress !== null) profile.primaryAddress = draft.primaryAddress;
  return profile;
}

/**
 * A link-list refresh of one subscription: its servers are replaced, the
 * selected server is found again by its endpoint, and the subscription's own
 * groups follow their members to the new ids. Other subscriptions' groups and
 * manual groups are the user's to keep as they are.
 */
function replaceSubscriptionServers(
  state: ServersData,
  subscriptionId: string,
  incoming: Server[],
): Pick<ServersData, "servers" | "groups" | "activeServerId"> {
  const old = state.servers.filter((s) => s.subscriptionId === subscriptionId);
  const fresh = incoming.map((s) => ({ ...s, subscriptionId }));

  let activeServerId = state.activeServerId;
  const activeOld = old.find((s) => s.id === activeServerId);
  if (activeOld) activeServerId = fresh.find((s) => sameEndpoint(s, activeOld))?.id ?? null;

  // Later servers of one endpoint overwrite earlier ones: the last one wins.
  const freshByKey = new Map(fresh.map((s) => [endpointKey(s), s.id]));
  const oldById = new Map(old.map((s) => [s.id, s]));
  const removedGroups = new Set<string>();
  const groups: ServerGroup[] = [];
  for (const g of state.groups) {
    if (g.subscriptionId !== subscriptionId) {
      groups.push(g);
      continue;
    }
    const memberIds: string[] = [];
    for (const id of g.memberIds) {
      const was = oldById.get(id);
      if (!was) memberIds.push(id);
      else {
        const now = freshByKey.get(endpointKey(was));
        if (now !== undefined) memberIds.push(now);
      }
    }
    if (memberIds.length > 0) groups.push({ ...g, memberIds });
    else removedGroups.add(g.id);
  }
  // A group that vanished with its members cannot stay selected.
  if (activeServerId !== null && removedGroups.has(activeServerId)) activeServerId = null;

  return {
    servers: [...state.servers.filter((s) => s.subscriptionId !== subscriptionId), ...fresh],
    groups,
    activeServerId,
  };
}

function touchSubscription(subscriptions: Subscription[], id: string, now: number): Subscription[] {
  return subscriptions.map((s) => (s.id === id ? { ...s, updatedAt: now } : s));
}

function withoutSubscription(state: ServersData, id: string): ServersData {
  const owned = (x: { subscriptionId?: string }) => x.subscriptionId === id;
  const servers = state.servers.filter((s) => !owned(s));
  const groups = state.groups.filter((g) => !owned(g));
  const rawProfiles = state.rawProfiles.filter((p) => !owned(p));
  const active = state.activeServerId;
  const wasOwned =
    active !== null &&
    (state.servers.some((s) => s.id === active && owned(s)) ||
      state.groups.some((g) => g.id === active && owned(g)) ||
      state.rawProfiles.some((p) => p.id === active && owned(p)));
  return {
    servers,
    groups,
    rawProfiles,
    subscriptions: state.subscriptions.filter((s) => s.id !== id),
    activeServerId: wasOwned ? null : active,
  };
}

function expiryMs(expiry: string | number | null | undefined): number | undefined {
  if (expiry === undefined || expiry === null || expiry === "") return undefined;
  const ms = new Date(expiry).getTime();
  // An unreadable date would be stored as null and read as "expired" later.
  return Number.isFinite(ms) ? ms : undefined;
}

function withExpiry(subscription: Subscription, expiresAt: number | undefined): Subscription {
  const next = { ...subscription };
  if (expiresAt === undefined) delete next.expiresAt;
  else next.expiresAt = expiresAt;
  return next;
}


// ---------------------------------------------------------------- read-back

const isText = (v: unknown): v is string => typeof v === "string";
const isNumber = (v: unknown): v is number => typeof v === "number";

function listOf<T>(value: unknown, keep: (x: Record<string, unknown>) => boolean): T[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return value.filter((x): x is Record<string, unknown> => isRecord(x) && isText(x.id) && keep(x)) as T[];
}

// A damaged record must not reach the configuration builders, which read
// these fields without checking them.
const storedServer = (s: Record<string, unknown>) =>
  isText(s.protocol) && isText(s.address) && isNumber(s.port) && isText(s.name);
const storedGroup = (g: Record<string, unknown>) =>
  g.kind === "group" && isText(g.name) && Array.isArray(g.memberIds) && g.memberIds.every(isText);
const storedProfile = (p: Record<string, unknown>) => p.kind === "raw" && isText(p.name) && isText(p.rawConfig);
const storedSubscription = (s: Record<string, unknown>) => isText(s.name) && isText(s.url) && isNumber(s.updatedAt);

function mergeStored(persisted: unknown, current: ServersState): ServersState {
  if (!isRecord(persisted)) return current;
  const merged = { ...current };
  merged.servers = listOf<Server>(persisted.servers, storedServer) ?? current.servers;
  merged.groups = listOf<ServerGroup>(persisted.groups, storedGroup) ?? current.groups;
  merged.rawProfiles = listOf<RawProfile>(persisted.rawProfiles, storedProfile) ?? current.rawProfiles;
  merged.subscriptions = listOf<Subscription>(persisted.subscriptions, storedSubscription) ?? current.subscriptions;
  const active = persisted.activeServerId;
  if (active === null || isText(active)) merged.activeServerId = active;
  return merged;
}

// ---------------------------------------------------------------- the store

// Signing out while the account's subscription is being fetched must not let
// that fetch bring the signed-out account's servers back: each removal of the
// account's subscription starts a new generation, and a fetch that began in
// an older one drops its result.
let userSubscriptionGeneration = 0;

export const serversStore = create<ServersState>()(
  persist(
    (set, get) => ({
      servers: [],
      groups: [],
      rawProfiles: [],
      subscriptions: [],
      activeServerId: null,
      _hasHydrated: false,

      updateServer: (id, partial) =>
        set((state) => ({ servers: state.servers.map((s) => (s.id === id ? { ...s, ...partial, id } : s)) })),

      setLatencies: ({ servers, rawProfiles }) =>
        set((state) => ({
          servers: servers.size === 0 ? state.servers : state.servers.map((s) => (servers.has(s.id) ? { ...s, latency: servers.get(s.id) } : s)),
          rawProfiles:
            rawProfiles.size === 0
              ? state.rawProfiles
              : state.rawProfiles.map((p) => (rawProfiles.has(p.id) ? { ...p, latency: rawProfiles.get(p.id) } : p)),
        })),

      removeServer: (id) =>
        set((state) => {
          const servers = state.servers.filter((s) => s.id !== id);
          const groups = state.groups
            .map((g) => (g.memberIds.includes(id) ? { ...g, memberIds: g.memberIds.filter((m) => m !== id) } : g))
            .filter((g) => g.memberIds.length > 0);
          const active = state.activeServerId === id ? null : state.activeServerId;
          return { servers, groups, activeServerId: keptSelection({ servers, groups, rawProfiles: state.rawProfiles }, active) };
        }),

      importServers: (servers, subscriptionId) =>
        set((state) => ({
          servers: [...state.servers, ...(subscriptionId === undefined ? servers : servers.map((s) => ({ ...s, subscriptionId })))],
        })),

      getActiveServer: () => {
        const { servers, activeServerId } = get();
        return servers.find((s) => s.id === activeServerId) ?? null;
      },
      getManualServers: () => get().servers.filter((s) => s.subscriptionId === undefined),
      getServersBySubscription: (subscriptionId) => get().servers.filter((s) => s.subscriptionId === subscriptionId),

      clearServers: () => set({ servers: [], groups: [], rawProfiles: [], subscriptions: [], activeServerId: null }),

      setActiveServer: (id) => {
        if (id !== null) {
          const server = get().servers.find((s) => s.id === id);
          if (server) analytics.serverSelected(server.protocol, server.subscriptionId === userSubscriptionId);
        }
        set({ activeServerId: id });
      },

      getActiveTarget: () => {
        const { servers, groups, rawProfiles, activeServerId: id } = get();
        if (id === null) return null;
        return servers.find((s) => s.id === id) ?? groups.find((g) => g.id === id) ?? rawProfiles.find((p) => p.id === id) ?? null;
      },

      updateGroup: (id, partial) =>
        set((state) => ({ groups: state.groups.map((g) => (g.id === id ? { ...g, ...partial, id } : g)) })),
      removeGroup: (id) =>
        set((state) => ({
          groups: state.groups.filter((g) => g.id !== id),
          activeServerId: state.activeServerId === id ? null : state.activeServerId,
        })),
      getGroupsBySubscription: (subscriptionId) => get().groups.filter((g) => g.subscriptionId === subscriptionId),
      getManualGroups: () => get().groups.filter((g) => g.subscriptionId === undefined),
      getGroupMembers: (group) => {
        const byId = new Map(get().servers.map((s) => [s.id, s]));
        return group.memberIds.map((id) => byId.get(id)).filter((s): s is Server => s !== undefined);
      },

      createAutoGroupForSubscription: (subscriptionId, name) => {
        const state = get();
        const members = state.servers.filter((s) => s.subscriptionId === subscriptionId);
        if (members.length < 2) return null;
        const subscriptionName = state.subscriptions.find((s) => s.id === subscriptionId)?.name ?? "";
        const group: ServerGroup = {
          id: crypto.randomUUID(),
          kind: "group",
          name: name ? name : (AUTO_GROUP_PREFIX + subscriptionName).trim(),
          memberIds: members.map((s) => s.id),
          subscriptionId,
          strategy: "leastLoad",
          observatoryIntervalSec: AUTO_GROUP_INTERVAL_SEC,
        };
        set({ groups: [...state.groups, group] });
        return group;
      },

      updateRawProfile: (id, partial) =>
        set((state) => ({ rawProfiles: state.rawProfiles.map((p) => (p.id === id ? { ...p, ...partial, id } : p)) })),
      removeRawProfile: (id) =>
        set((state) => ({
          rawProfiles: state.rawProfiles.filter((p) => p.id !== id),
          activeServerId: state.activeServerId === id ? null : state.activeServerId,
        })),
      getRawProfilesBySubscription: (subscriptionId) => get().rawProfiles.filter((p) => p.subscriptionId === subscriptionId),

      addSubscription: (subscription, servers) => {
        analytics.subscriptionAdded(subscription.id === userSubscriptionId);
        set((state) => ({
          subscriptions: [...state.subscriptions, subscription],
          servers: [...state.servers, ...servers.map((s) => ({ ...s, subscriptionId: subscription.id }))],
        }));
      },

      addRawSubscription: (subscription, profiles) => {
        analytics.subscriptionAdded(subscription.id === userSubscriptionId);
        set((state) => ({
          subscriptions: [...state.subscriptions, subscription],
          rawProfiles: [...state.rawProfiles, ...profiles.map((p) => ({ ...p, subscriptionId: subscription.id }))],
        }));
      },

      removeSubscription: (id) => {
        // The account's subscription goes only with sign-out.
        if (id === userSubscriptionId) return;
        set((state) => withoutSubscription(state, id));
      },

      updateSubscription: (id, servers) =>
        set((state) => {
          // A subscription removed meanwhile stays removed: its refreshed
          // servers would otherwise come back as orphans nobody can delete.
          if (!state.subscriptions.some((s) => s.id === id)) return {};
          return {
            ...replaceSubscriptionServers(state, id, servers),
            subscriptions: touchSubscription(state.subscriptions, id, Date.now()),
          };
        }),

      updateRawSubscription: (id, profiles) =>
        set((state) => {
          if (!state.subscriptions.some((s) => s.id === id)) return {};
          const fresh = carryProfileIds(
            state.rawProfiles.filter((p) => p.subscriptionId === id),
            profiles,
            id,
          );
          const rawProfiles = [...state.rawProfiles.filter((p) => p.subscriptionId !== id), ...fresh];
          return {
            rawProfiles,
            subscriptions: touchSubscription(state.subscriptions, id, Date.now()),
            activeServerId: keptSelection({ servers: state.servers, groups: state.groups, rawProfiles }, state.activeServerId),
          };
        }),

      syncUserSubscription: async (url, expiry) => {
        const generation = userSubscriptionGeneration;
        try {
          const body = String(await invoke("fetch_subscription", { url }));
          const expiresAt = expiryMs(expiry);
          const parsed = parseSubscriptionBody(body);
          log(
            "info",
            parsed.kind === "raw"
              ? `User subscription parsed as: raw xray JSON, ${parsed.profiles.length} profiles — response length ${body.length} bytes`
              : `User subscription parsed as: URI list, ${parsed.servers.length} servers — response length ${body.length} bytes`,
          );
          if (generation !== userSubscriptionGeneration) return;

          const state = get();
          const now = Date.now();
          const existing = state.subscriptions.find((s) => s.id === userSubscriptionId);

          if (parsed.kind === "raw") {
            const own = (x: { subscriptionId?: string }) => x.subscriptionId === userSubscriptionId;
            const rawProfiles = [
              ...state.rawProfiles.filter((p) => !own(p)),
              ...carryProfileIds(state.rawProfiles.filter(own), parsed.profiles.map(profileFromDraft), userSubscriptionId),
            ];
            // The account's servers go; its groups lose the members that
            // named them, like groups do when a server is removed.
            const servers = state.servers.filter((s) => !own(s));
            const goneServers = new Set(state.servers.filter(own).map((s) => s.id));
            const groups = state.groups
              .map((g) => (own(g) ? { ...g, memberIds: g.memberIds.filter((m) => !goneServers.has(m)) } : g))
              .filter((g) => !own(g) || g.memberIds.length > 0);
            const record = existing
              ? withExpiry({ ...existing, updatedAt: now }, expiresAt)
              : withExpiry({ id: userSubscriptionId, name: USER_SUBSCRIPTION_NAME, url, updatedAt: now }, expiresAt);
            set({
              subscriptions: [...state.subscriptions.filter((s) => s.id !== userSubscriptionId), record],
              rawProfiles,
              servers,
              groups,
              activeServerId: keptSelection({ servers, groups, rawProfiles }, state.activeServerId),
            });
            return;
          }

          if (parsed.servers.length === 0) return;
          if (existing) {
            set({
              ...replaceSubscriptionServers(state, userSubscriptionId, parsed.servers),
              subscriptions: state.subscriptions.map((s) =>
                s.id === userSubscriptionId ? withExpiry({ ...s, updatedAt: now }, expiresAt) : s,
              ),
            });
          } else {
            get().addSubscription(
              withExpiry({ id: userSubscriptionId, name: USER_SUBSCRIPTION_NAME, url, updatedAt: now }, expiresAt),
              parsed.servers,
            );
          }
        } catch (e) {
          console.error("Failed to sync user subscription:", e);
          log("error", `Failed to sync user subscription: ${errorText(e)}`);
        }
      },

      clearUserSubscription: () => {
        userSubscriptionGeneration++;
        set((state) => withoutSubscription(state, userSubscriptionId));
      },

      refreshAllSubscriptions: async () => {
        const subscriptions = get().subscriptions.filter((s) => s.id !== userSubscriptionId);
        for (const subscription of subscriptions) {
          try {
            const body = await invoke("fetch_subscription", { url: subscription.url });
            const parsed = parseSubscriptionBody(String(body));
            // Removed by the user while its fetch was under way: nothing to renew.
            if (!get().subscriptions.some((s) => s.id === subscription.id)) continue;
            if (parsed.kind === "raw") {
              get().updateRawSubscription(
                subscription.id,
                parsed.profiles.map((d) => ({ ...profileFromDraft(d), id: crypto.randomUUID(), subscriptionId: subscription.id })),
              );
              analytics.subscriptionRefreshed(parsed.profiles.length);
            } else if (parsed.servers.length > 0) {
              get().updateSubscription(subscription.id, parsed.servers);
              analytics.subscriptionRefreshed(parsed.servers.length);
            }
          } catch (e) {
            console.error(`Failed to refresh subscription ${subscription.name}:`, e);
          }
        }
      },
    }),
    {
      name: SERVERS_STORAGE_KEY,
      version: SERVERS_VERSION,
      storage: createJSONStorage(() => pageStorage),
      partialize: (state) => ({
        servers: state.servers,
        groups: state.groups,
        rawProfiles: state.rawProfiles,
        subscriptions: state.subscriptions,
        activeServerId: state.activeServerId,
      }),
      merge: mergeStored,
      // Set in place: start-up code polls the flag, and no subscriber should
      // re-render for it. A failed read leaves the initial state, handed in here.
      onRehydrateStorage: (initial) => (state) => {
        (state ?? initial)._hasHydrated = true;
      },
    },
  ),
);
