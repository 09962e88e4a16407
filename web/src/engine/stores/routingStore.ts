import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { isRecord, mergeTyped, pageStorage } from "./persisted";

export type RoutingAction = "proxy" | "direct" | "block";
export type RoutingMode = "global" | "bypass-lan" | "custom";
export type DnsMode = "proxy" | "direct" | "doh";

export interface RoutingRule {
  id: string;
  enabled: boolean;
  name: string;
  action: RoutingAction | string;
  domains?: string[];
  ips?: string[];
  geoip?: string[];
  geosite?: string[];
  ports?: string[];
  apps?: string[];
}

export interface RoutingSettings {
  mode: RoutingMode | string;
  rules: RoutingRule[];
  dnsMode: DnsMode | string;
  customDns?: string;
  blockAds: boolean;
  blockTrackers: boolean;
  bypassRu: boolean;
  bypassCn: boolean;
  gamingMode: boolean;
  excludedApps: string[];
}

export interface RoutingState extends RoutingSettings {
  setDnsMode: (mode: DnsMode | string) => void;
  setCustomDns: (value: string) => void;
  setBlockAds: (on: boolean) => void;
  setBlockTrackers: (on: boolean) => void;
  setExcludedApps: (apps: string[]) => void;
  addRule: (rule: Omit<RoutingRule, "id">) => void;
  updateRule: (id: string, partial: Partial<RoutingRule>) => void;
  deleteRule: (id: string) => void;
  toggleRule: (id: string) => void;
  reorderRules: (from: number, to: number) => void;
  setBypassRu: (on: boolean) => void;
  setBypassCn: (on: boolean) => void;
  setGamingMode: (on: boolean) => void;
  applyPreset: (mode: RoutingMode) => void;
}

export const defaultRouting: RoutingSettings = {
  mode: "bypass-lan",
  rules: [],
  dnsMode: "proxy",
  blockAds: false,
  blockTrackers: false,
  bypassRu: false,
  bypassCn: false,
  gamingMode: false,
  excludedApps: [],
};

const direct = (id: string, name: string, content: Partial<RoutingRule>): RoutingRule => ({
  id,
  enabled: true,
  name,
  action: "direct",
  ...content,
});

export const LAN_PRESET: readonly RoutingRule[] = [
  direct("lan-private", "Private networks", { geoip: ["private"] }),
  direct("lan-localhost", "Localhost", { domains: ["localhost", "*.local"], ips: ["127.0.0.0/8", "::1"] }),
];

export const RU_PRESET: readonly RoutingRule[] = [
  direct("ru-geoip", "Russian IPs", { geoip: ["ru"] }),
  direct("ru-domains", "Russian domains", { geosite: ["category-ru"], domains: ["*.ru", "*.рф", "*.su"] }),
];

export const CN_PRESET: readonly RoutingRule[] = [
  direct("cn-geoip", "Chinese IPs", { geoip: ["cn"] }),
  direct("cn-domains", "Chinese domains", { geosite: ["cn"] }),
];

// Store, launcher, content-delivery and matchmaking domains of each platform,
// so that downloads and game traffic do not detour through the proxy.
const suffixes = (...domains: string[]) => ({ domains: domains.map((d) => "*." + d) });
export const GAMING_PRESET: readonly RoutingRule[] = [
  direct(
    "gaming-steam",
    "Steam",
    suffixes("steampowered.com", "steamcommunity.com", "steamstatic.com", "steamcontent.com", "steamserver.net"),
  ),
  direct("gaming-epic", "Epic Games", suffixes("epicgames.com", "epicgames.dev", "unrealengine.com")),
  direct("gaming-gog", "GOG", suffixes("gog.com", "gogalaxy.com")),
  direct("gaming-ea", "EA / Origin", suffixes("ea.com", "origin.com")),
  direct("gaming-ubisoft", "Ubisoft", suffixes("ubisoft.com", "ubi.com")),
  direct("gaming-battlenet", "Battle.net", suffixes("battle.net", "blizzard.com")),
  direct("gaming-riot", "Riot Games", suffixes("riotgames.com", "leagueoflegends.com")),
];

export const ROUTING_STORAGE_KEY = "nimbolane-routing";
export const ROUTING_VERSION = 2;

const copy = (preset: readonly RoutingRule[]): RoutingRule[] => structuredClone([...preset]);

type PresetFlag = "bypassRu" | "bypassCn" | "gamingMode";

// The store reads its stored record back while this module is still being
// loaded, so whatever its merge uses must be defined above it.
const LIST_FIELDS = ["domains", "ips", "geoip", "geosite", "ports", "apps"] as const;

function isStoredRule(rule: unknown): rule is RoutingRule {
  if (!isRecord(rule) || typeof rule.id !== "string" || typeof rule.action !== "string") return false;
  return LIST_FIELDS.every((f) => rule[f] === undefined || (Array.isArray(rule[f]) && (rule[f] as unknown[]).every((x) => typeof x === "string")));
}

export const routingStore = create<RoutingState>()(
  persist(
    (set) => {
      // A preset switch adds its rules once; turning it off removes every rule
      // of that preset, also ones the user edited since.
      const presetSwitch = (flag: PresetFlag, prefix: string, preset: readonly RoutingRule[]) => (on: boolean) =>
        set((state) => {
          if (!on) return { [flag]: false, rules: state.rules.filter((r) => !r.id.startsWith(prefix)) };
          if (state.rules.some((r) => r.id.startsWith(prefix))) return { [flag]: true };
          return { [flag]: true, rules: [...state.rules, ...copy(preset)] };
        });

      return {
        ...defaultRouting,
        setDnsMode: (dnsMode) => set({ dnsMode }),
        setCustomDns: (customDns) => set({ customDns }),
        setBlockAds: (blockAds) => set({ blockAds }),
        setBlockTrackers: (blockTrackers) => set({ blockTrackers }),
        setExcludedApps: (excludedApps) => set({ excludedApps }),
        addRule: (rule) => set((state) => ({ rules: [...state.rules, { ...rule, id: crypto.randomUUID() }] })),
        updateRule: (id, partial) =>
          set((state) => ({ rules: state.rules.map((r) => (r.id === id ? { ...r, ...partial } : r)) })),
        deleteRule: (id) => set((state) => ({ rules: state.rules.filter((r) => r.id !== id) })),
        toggleRule: (id) =>
          set((state) => ({ rules: state.rules.map((r) => (r.id === id ? { ...r, enabled: !r.enabled } : r)) })),
        reorderRules: (from, to) =>
          set((state) => {
            if (from < 0 || from >= state.rules.length) return {};
            const rules = [...state.rules];
            const [moved] = rules.splice(from, 1);
            rules.splice(to, 0, moved);
            return { rules };
          }),
        setBypassRu: presetSwitch("bypassRu", "ru-", RU_PRESET),
        setBypassCn: presetSwitch("bypassCn", "cn-", CN_PRESET),
        setGamingMode: presetSwitch("gamingMode", "gaming-", GAMING_PRESET),
        applyPreset: (mode) => set({ mode }),
      };
    },
    {
      name: ROUTING_STORAGE_KEY,
      version: ROUTING_VERSION,
      storage: createJSONStorage(() => pageStorage),
      merge: (persisted, current) => {
        const merged = mergeTyped(persisted, current);
        if (isRecord(persisted) && typeof persisted.customDns === "string") merged.customDns = persisted.customDns;
        // Rules are read by both configuration builders; one without an id or
        // with lists of the wrong shape would break them at connect time.
        merged.rules = merged.rules.filter(isStoredRule);
        merged.excludedApps = merged.excludedApps.filter((a) => typeof a === "string");
        return merged;
      },
    },
  ),
);

/** The one ordered rule list both configuration builders write from. */
export function buildEffectiveRules(state: RoutingSettings = routingStore.getState()): RoutingRule[] {
  const rules: RoutingRule[] = [];
  if (state.excludedApps.length > 0) {
    rules.push({ id: "excluded-apps", enabled: true, name: "Excluded apps", action: "direct", apps: [...state.excludedApps] });
  }
  if (state.blockAds || state.blockTrackers) {
    rules.push({ id: "block-ads", enabled: true, name: "Block ads & trackers", action: "block", geosite: ["category-ads-all"] });
  }
  // A stored "lan-" rule, even a disabled one, means the user took the LAN
  // rules into their own hands.
  if (state.mode !== "global" && !state.rules.some((r) => r.id.startsWith("lan-"))) {
    rules.push(...copy(LAN_PRESET));
  }
  for (const rule of state.rules) if (rule.enabled === true) rules.push(withAsciiDomains(rule));
  return rules;
}

// ---------------------------------------------------------------- international domain names

// The names a core matches rules against (the sniffed HTTP host and TLS
// server name, DNS queries) always arrive in their ASCII form, "xn--p1ai"
// for "рф"; a rule holding the Unicode form would never match.
function withAsciiDomains(rule: RoutingRule): RoutingRule {
  return rule.domains ? { ...rule, domains: rule.domains.map(asciiDomainEntry) } : rule;
}

function asciiDomainEntry(entry: string): string {
  // A regular expression is the user's own; it cannot be translated.
  if (entry.startsWith("regexp:")) return entry;
  if (entry.startsWith("*.")) return "*." + domainToAscii(entry.slice(2));
  return domainToAscii(entry);
}

const ASCII = /^[\x00-\x7f]*$/;

/**
 * A domain name in the ASCII form clients put on the wire: each label mapped
 * (compatibility forms folded, letters lower-cased) and, when it still holds
 * other than ASCII, written as "xn--" and its Punycode. A name that is ASCII
 * already is returned as it is.
 */
export function domainToAscii(name: string): string {
  if (ASCII.test(name)) return name;
  // Per character, so that a final capital sigma folds to "σ" as in the
  // browsers' mapping, not to the final form "ς" of a word.
  const mapped = Array.from(name.normalize("NFKC"), (c) => c.toLowerCase())
    .join("")
    .normalize("NFC");
  return mapped
    .split(/[.\u3002]/)
    .map((label) => (ASCII.test(label) ? label : "xn--" + punycode(label)))
    .join(".");
}

const BASE = 36;
const T_MIN = 1;
const T_MAX = 26;
const SKEW = 38;
const DAMP = 700;

function adaptBias(delta: number, points: number, first: boolean): number {
  let d = first ? Math.floor(delta / DAMP) : Math.floor(delta / 2);
  d += Math.floor(d / points);
  let k = 0;
  while (d > ((BASE - T_MIN) * T_MAX) / 2) {
    d = Math.floor(d / (BASE - T_MIN));
    k += BASE;
  }
  return k + Math.floor(((BASE - T_MIN + 1) * d) / (d + SKEW));
}

const punycodeDigit = (d: number) => String.fromCharCode(d < 26 ? 0x61 + d : 0x30 + d - 26);

/** The Punycode (RFC 3492) of one label, without the "xn--" prefix. */
export function punycode(label: string): string {
  const points = Array.from(label, (c) => c.codePointAt(0)!);
  let out = points
    .filter((p) => p < 0x80)
    .map((p) => String.fromCharCode(p))
    .join("");
  const basic = out.length;
  if (basic > 0) out += "-";
  let n = 0x80;
  let bias = 72;
  let delta = 0;
  for (let handled = basic; handled < points.length; n++, delta++) {
    let next = Infinity;
    for (const p of points) if (p >= n && p < next) next = p;
    delta += (next - n) * (handled + 1);
    n = next;
    for (const p of points) {
      if (p < n) delta++;
      if (p !== n) continue;
      let q = delta;
      for (let k = BASE; ; k += BASE) {
        const t = k <= bias ? T_MIN : k >= bias + T_MAX ? T_MAX : k - bias;
        if (q < t) break;
        out += punycodeDigit(t + ((q - t) % (BASE - t)));
        q = Math.floor((q - t) / (BASE - t));
      }
      out += punycodeDigit(q);
      bias = adaptBias(delta, handled + 1, handled === basic);
      delta = 0;
      handled++;
    }
  }
  return out;
}
