// What the routing page shows of a rule and how it reads the rule dialog's fields.
import type { RoutingRule } from "../../../engine/stores/routingStore";

/** The one-line summary of a rule's conditions; null when it has none. */
export function ruleSummary(rule: RoutingRule): string | null {
  const parts: string[] = [];
  const some = (list?: string[]): list is string[] => Array.isArray(list) && list.length > 0;
  if (some(rule.domains)) parts.push(`${rule.domains.length} domains`);
  if (some(rule.ips)) parts.push(`${rule.ips.length} IPs`);
  if (some(rule.geoip)) parts.push("geoip:" + rule.geoip.join(","));
  if (some(rule.geosite)) parts.push("geosite:" + rule.geosite.join(","));
  if (some(rule.apps)) parts.push(`${rule.apps.length} apps`);
  if (some(rule.ports)) parts.push("ports:" + rule.ports.join(","));
  return parts.length > 0 ? parts.join(" | ") : null;
}

/** A multi-line field: one entry per line, empty lines dropped, nothing trimmed. */
export const linesOf = (text: string): string[] => text.split(/\r\n|\r|\n/).filter((l) => l !== "");

/** A one-line list field: entries between commas, trimmed, empty ones dropped. */
export const listOf = (text: string): string[] =>
  text
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");

export type RuleDraft = Omit<RoutingRule, "id"> & { id?: string };

export const newRuleDraft = (): RuleDraft => ({
  enabled: true,
  name: "",
  action: "direct",
  domains: [],
  ips: [],
  geoip: [],
  geosite: [],
  apps: [],
  ports: [],
});

/**
 * The selection of the running-programs picker: insertion order is kept, and
 * a name picked again after being dropped goes to the end.
 */
export function toggled(selection: ReadonlySet<string>, name: string): Set<string> {
  const next = new Set(selection);
  if (next.has(name)) next.delete(name);
  else next.add(name);
  return next;
}

/** The running names that match the search, in the order received. */
export const matching = (names: readonly string[], search: string): string[] => {
  const needle = search.toLowerCase();
  return names.filter((n) => n.toLowerCase().includes(needle));
};
