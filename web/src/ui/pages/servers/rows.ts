// The Servers page as one flat list of rows, so that only the rows on screen
// need to be drawn however many servers there are. Every kind of row has a
// fixed height; the list's geometry follows from the kinds alone.
import type { Subscription } from "../../../engine/stores/serversStore";
import type { RawProfile, Server, ServerGroup } from "../../../engine/types";

export type Row =
  | { kind: "title"; key: string; text: string; count?: number }
  | { kind: "divider"; key: string }
  | {
      kind: "subscription";
      key: string;
      subscription: Subscription;
      count: number;
      collapsed: boolean;
      servers: number;
    }
  | { kind: "server"; key: string; server: Server }
  | { kind: "group"; key: string; group: ServerGroup }
  | { kind: "raw"; key: string; profile: RawProfile };

export const ROW_HEIGHT: Record<Row["kind"], number> = {
  title: 36,
  divider: 17,
  subscription: 52,
  server: 72,
  group: 72,
  raw: 72,
};

export interface RowSource {
  servers: Server[];
  groups: ServerGroup[];
  rawProfiles: RawProfile[];
  subscriptions: Subscription[];
  collapsed: string[];
}

function bySubscription<T extends { subscriptionId?: string }>(items: T[]): Map<string | undefined, T[]> {
  const out = new Map<string | undefined, T[]>();
  for (const item of items) {
    const list = out.get(item.subscriptionId);
    if (list) list.push(item);
    else out.set(item.subscriptionId, [item]);
  }
  return out;
}

/** Manual servers, one section per subscription, manual profiles, manual groups; nothing when all are empty. */
export function buildRows(source: RowSource, t: (key: string) => string): Row[] {
  const { servers, groups, rawProfiles, subscriptions } = source;
  if (servers.length === 0 && groups.length === 0 && rawProfiles.length === 0) return [];
  const collapsed = new Set(source.collapsed);
  const serversOf = bySubscription(servers);
  const groupsOf = bySubscription(groups);
  const profilesOf = bySubscription(rawProfiles);
  const rows: Row[] = [];

  const manual = serversOf.get(undefined) ?? [];
  if (manual.length > 0) {
    rows.push({ kind: "title", key: "t:manual", text: t("servers.manualServers"), count: manual.length });
    for (const server of manual) rows.push({ kind: "server", key: server.id, server });
  }

  for (const subscription of subscriptions) {
    const own = serversOf.get(subscription.id) ?? [];
    const profiles = profilesOf.get(subscription.id) ?? [];
    const isCollapsed = collapsed.has(subscription.id);
    rows.push({ kind: "divider", key: `d:${subscription.id}` });
    rows.push({
      kind: "subscription",
      key: `s:${subscription.id}`,
      subscription,
      count: own.length + profiles.length,
      collapsed: isCollapsed,
      servers: own.length,
    });
    if (isCollapsed) continue;
    for (const profile of profiles) rows.push({ kind: "raw", key: profile.id, profile });
    for (const group of groupsOf.get(subscription.id) ?? []) rows.push({ kind: "group", key: group.id, group });
    for (const server of own) rows.push({ kind: "server", key: server.id, server });
  }

  const manualProfiles = profilesOf.get(undefined) ?? [];
  if (manualProfiles.length > 0) {
    rows.push({ kind: "title", key: "t:profiles", text: t("servers.manualServers") });
    for (const profile of manualProfiles) rows.push({ kind: "raw", key: profile.id, profile });
  }

  const manualGroups = groupsOf.get(undefined) ?? [];
  if (manualGroups.length > 0) {
    rows.push({ kind: "title", key: "t:groups", text: t("servers.groupsSection") });
    for (const group of manualGroups) rows.push({ kind: "group", key: group.id, group });
  }
  return rows;
}
