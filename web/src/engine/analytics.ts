// Product analytics: one named helper per event so that every part of the
// front end reports the same vocabulary. Events go to a sink: until the SDK
// is up they wait in a short queue, then the SDK takes them; tests put a sink
// of their own in its place.
//
// Nothing a user would call their browsing may leave in an event: every text
// is scrubbed of host names, IP addresses, foreign addresses and the user's
// folder before it goes anywhere (see scrubText).
import { listen, type UnlistenFn } from "../bridge/ipc";
import { app } from "../bridge/plugins";

export interface AnalyticsEvent {
  event: string;
  properties: Record<string, unknown>;
}

export type AnalyticsSink = (event: AnalyticsEvent) => void;

/** Who the events are about: the SDK's person, or a test's record of it. */
export interface AnalyticsPerson {
  identify(distinctId: string, properties: Record<string, unknown>): void;
  reset(): void;
}

// Build settings (cmake/Settings.cmake hands them to the front end's build).
const PROJECT_KEY: string = import.meta.env.VITE_ANALYTICS_KEY ?? "";
const INGESTION_HOST: string = import.meta.env.VITE_ANALYTICS_HOST ?? "";

// Events of the first moments (the first page view comes before the SDK has
// started) wait here; a page whose SDK never starts keeps only the newest.
const EARLY_QUEUE_LIMIT = 100;
const early: AnalyticsEvent[] = [];
const queue: AnalyticsSink = (e) => {
  early.push(e);
  if (early.length > EARLY_QUEUE_LIMIT) early.shift();
};

let sink: AnalyticsSink = queue;
let person: AnalyticsPerson | null = null;
// A sign-in (or sign-out) can come before the SDK is up: the last one waits
// here and is applied before the queued events go out, so that they, and
// the sign-in's own event, belong to the right person.
type PersonChange = { kind: "identify"; id: string; properties: Record<string, unknown> } | { kind: "reset" };
let pendingPerson: PersonChange | null = null;
let appVersion = "unknown";
let started: Promise<void> | null = null;

/** Replaces where events go; answers the previous sink. */
export function setAnalyticsSink(next: AnalyticsSink): AnalyticsSink {
  const previous = sink;
  sink = next;
  return previous;
}

/** Replaces what identify and reset reach; answers the previous one. */
export function setAnalyticsPerson(next: AnalyticsPerson | null): AnalyticsPerson | null {
  const previous = person;
  person = next;
  return previous;
}

export function setAnalyticsAppVersion(version: string): void {
  appVersion = version;
}

// ---------------------------------------------------------------- scrubbing

const ADDRESS = /\b[a-z][a-z0-9+.-]*:\/\/[^\s"'<>()[\]{}`]+/gi;
const USER_FOLDER =
  /(?:\b[a-z]:[\\/]+(?:users|documents and settings)[\\/]+|(?<![\w.])\/(?:home|Users)\/)[^\\/\s"'<>:]+|(?<![\w.])\/root(?=[\\/]|\b)/gi;
const IPV4 = /(?<![\w.])(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?![\w]|\.\d)/g;
const IPV6 =
  /(?<![\w:.])(?:(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}|(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6})?::(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6})?)(?![\w:])/gi;
// Names in any script: the cores write a visited name as it was asked for
// ("пример.рф", "例子.中国"), not only in its ASCII form.
const HOST =
  /(?<![\p{L}\p{N}_.-])(?:[\p{L}\p{N}](?:[\p{L}\p{N}-]{0,61}[\p{L}\p{N}])?\.)+(?:\p{L}{2,63}|xn--[a-z0-9-]{1,59})(?![\p{L}\p{N}_-]|\.[\p{L}\p{N}])/giu;
// A core's destination ("tcp:intranet:80", "udp:nas:53"): whatever names the
// place before the port, even a name without a dot, is a place the user went.
const DESTINATION = /\b(tcp|udp):(?!<(?:ip|host)>)[^\s:[\]<>"']+(?=:\d)/gi;
// Names of files the program itself talks about; no top-level domain looks like these.
const FILE_EXTENSIONS = new Set(
  "exe dll json jsonl log js mjs cjs jsx ts tsx dat txt html htm css png jpg jpeg gif svg ico pid pids cpp hpp pem ps1 bat cmd tmp bin".split(
    " ",
  ),
);
// A person's e-mail address is the account's identity, sent on purpose when the user signs in.
const KEPT_KEYS = new Set(["email"]);

function ownOrigin(): string | null {
  const origin = globalThis.location?.origin;
  return origin && origin !== "null" ? origin : null;
}

function scrubPlain(text: string): string {
  return text
    .replace(USER_FOLDER, "<home>")
    .replace(IPV4, "<ip>")
    .replace(IPV6, "<ip>")
    .replace(HOST, (name) =>
      FILE_EXTENSIONS.has(name.slice(name.lastIndexOf(".") + 1).toLowerCase()) ? name : "<host>",
    )
    .replace(DESTINATION, (_all, network: string) => `${network}:<host>`);
}

/**
 * The text with every address of another origin, host name, IP address and
 * user-folder prefix replaced by a marker. Addresses of the page's own
 * origin stay (stack traces point into the program's own scripts).
 */
export function scrubText(text: string): string {
  const origin = ownOrigin();
  let out = "";
  let last = 0;
  for (const m of text.matchAll(ADDRESS)) {
    out += scrubPlain(text.slice(last, m.index));
    const own = origin !== null && (m[0] === origin || m[0].startsWith(origin + "/"));
    out += own ? m[0] : "<url>";
    last = m.index + m[0].length;
  }
  return out + scrubPlain(text.slice(last));
}

/** Every text inside a property value, scrubbed; other values as they are. */
export function scrubValue(value: unknown, depth = 0): unknown {
  if (typeof value === "string") return scrubText(value);
  if (depth > 8 || value === null || typeof value !== "object") return value;
  if (Array.isArray(value)) return value.map((v) => scrubValue(v, depth + 1));
  if (Object.getPrototypeOf(value) !== Object.prototype) return value;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) out[k] = KEPT_KEYS.has(k) ? v : scrubValue(v, depth + 1);
  return out;
}

export function scrubProperties(properties: Record<string, unknown>): Record<string, unknown> {
  return scrubValue(properties) as Record<string, unknown>;
}

// ---------------------------------------------------------------- sending

function send(event: AnalyticsEvent): void {
  // Reporting must never break the operation that reports.
  try {
    sink({ event: event.event, properties: scrubProperties(event.properties) });
  } catch {
    /* ignored */
  }
}

export function trackEvent(event: string, properties: Record<string, unknown> = {}): void {
  send({ event, properties: { ...properties, app_version: appVersion, timestamp: new Date().toISOString() } });
}

export function captureException(error: Error, extra: Record<string, unknown> = {}): void {
  send({
    event: "$exception",
    properties: {
      $exception_message: error.message,
      $exception_type: error.name,
      $exception_stack_trace_raw: error.stack,
      error_message: error.message,
      error_name: error.name,
      error_stack: error.stack,
      url: globalThis.location?.href,
      user_agent: globalThis.navigator?.userAgent,
      ...extra,
    },
  });
}

/** Ties the following events to the signed-in account. */
export function identifyUser(id: string, email: string | null | undefined, extra: Record<string, unknown> = {}): void {
  changePerson({ kind: "identify", id: String(id), properties: { email, ...scrubProperties(extra) } });
}

function changePerson(change: PersonChange): void {
  if (!person) {
    pendingPerson = change;
    return;
  }
  try {
    if (change.kind === "identify") person.identify(change.id, change.properties);
    else person.reset();
  } catch {
    /* reporting never breaks sign-in or sign-out */
  }
}

/** Forgets the account: later events belong to an anonymous person again. */
export function resetAnalyticsUser(): void {
  changePerson({ kind: "reset" });
}

// ---------------------------------------------------------------- the SDK

/** What the program asks of the SDK. */
export interface AnalyticsSdk {
  init(key: string, options: Record<string, unknown>): unknown;
  register(properties: Record<string, unknown>): void;
  capture(event: string, properties: Record<string, unknown>): unknown;
  identify(distinctId: string, properties: Record<string, unknown>): void;
  reset(): void;
}

async function loadSdk(): Promise<AnalyticsSdk> {
  // The SDK's slim build with the one extension the program turns on (dead
  // clicks): the default build sets up feature flags, surveys, replays, tours
  // and the rest at every start, which the program never uses and which cost
  // the page megabytes. The extension is bundled rather than fetched: the SDK
  // would otherwise load it as a script from the vendor's host into a page
  // that drives the back end.
  const [{ default: posthog }, { AnalyticsExtensions }] = await Promise.all([
    import("posthog-js/dist/module.slim.no-external"),
    import("posthog-js/dist/extension-bundles"),
  ]);
  extensionClasses = { deadClicksAutocapture: AnalyticsExtensions.deadClicksAutocapture };
  return posthog as unknown as AnalyticsSdk;
}

// The extensions the SDK starts with, handed over by the loader.
let extensionClasses: Record<string, unknown> = {};

let sdkLoader: () => Promise<AnalyticsSdk> = loadSdk;

/** Tests hand in a recording SDK. */
export function setAnalyticsSdkLoader(loader: () => Promise<AnalyticsSdk>): void {
  sdkLoader = loader;
}

/** What the SDK is about to send, scrubbed; its own properties (page address, elements) included. */
function beforeSend<
  T extends {
    properties?: Record<string, unknown>;
    $set?: Record<string, unknown>;
    $set_once?: Record<string, unknown>;
  },
>(event: T | null): T | null {
  if (!event) return event;
  const out = { ...event };
  if (out.properties) out.properties = scrubProperties(out.properties);
  if (out.$set) out.$set = scrubProperties(out.$set);
  if (out.$set_once) out.$set_once = scrubProperties(out.$set_once);
  return out;
}

function listenForErrors(): void {
  window.addEventListener("error", (event: ErrorEvent) => {
    const error = event.error instanceof Error ? event.error : new Error(event.message);
    captureException(error, {
      type: "uncaught_error",
      filename: event.filename,
      lineno: event.lineno,
      colno: event.colno,
    });
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    const reason: unknown = event.reason;
    captureException(reason instanceof Error ? reason : new Error(String(reason)), { type: "unhandled_rejection" });
  });
}

/** Starts the SDK, once: a second call, also one made while the first still runs, shares the first. */
export function initAnalytics(): Promise<void> {
  started ??= start();
  return started;
}

async function start(): Promise<void> {
  try {
    const version = await app.version();
    if (typeof version === "string" && version) appVersion = version;
  } catch {
    /* keeps "unknown" */
  }
  try {
    if (!PROJECT_KEY || !INGESTION_HOST) throw new Error("no project key or ingestion address in this build");
    const sdk = await sdkLoader();
    sdk.init(PROJECT_KEY, {
      api_host: INGESTION_HOST,
      autocapture: false,
      capture_pageview: false,
      persistence: "localStorage",
      capture_dead_clicks: true,
      // Replays would carry the screens (server names and addresses) and
      // the SDK's extras are scripts from its host: neither is wanted.
      disable_session_recording: true,
      disable_external_dependency_loading: true,
      // A batch held back for a few seconds is lost when the window reloads
      // or the program exits before it goes; the program sends a handful of
      // events a session, so each goes as it happens.
      request_batching: false,
      // The SDK drops events of a window that WebDriver drives as a bot's;
      // the test build's window is driven that way on purpose.
      opt_out_useragent_filter: import.meta.env.MODE === "automation",
      before_send: beforeSend,
      __extensionClasses: extensionClasses,
      loaded: (instance: AnalyticsSdk) =>
        instance.register({ app_version: appVersion, platform: "windows", app_name: "Nimbolane" }),
    });
    person = { identify: (id, props) => sdk.identify(id, props), reset: () => sdk.reset() };
    const change = pendingPerson;
    pendingPerson = null;
    if (change) changePerson(change);
    const waiting = early.splice(0);
    if (sink === queue) sink = (e) => void sdk.capture(e.event, e.properties);
    // Queued before the version was known.
    for (const e of waiting)
      send(
        e.properties.app_version === "unknown" ? { ...e, properties: { ...e.properties, app_version: appVersion } } : e,
      );
  } catch (e) {
    console.warn("[Analytics] not started:", e instanceof Error ? e.message : e);
  }
  listenForErrors();
  console.info("[Analytics] Initialized");
}

/** Unexpected exits of the cores, for the life of the page. */
export function watchCoreExitForAnalytics(): Promise<UnlistenFn> {
  return listen("core-exited", (event) => {
    const payload = event.payload;
    if (!payload || payload.expected) return;
    const code = payload.exit_code ?? null;
    const signature = code === null ? "terminated_external" : code === 1 ? "code_1_terminate_or_generic" : "self_exit";
    analytics.coreProcessExit(payload.core, code, signature);
  });
}

/** A short, stable tag of a text (Java's string hash, absolute, in hex). */
export function hashString(text: string): string {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return h < 0 ? (-h >>> 0).toString(16) : h.toString(16);
}

type SubscriptionType = "nimbolane" | "external";
const subscriptionType = (own: boolean): SubscriptionType => (own ? "nimbolane" : "external");

export const analytics = {
  appOpened: () => trackEvent("app_opened", { opened_at: new Date().toISOString() }),
  appClosed: (sessionDurationSeconds: number) =>
    trackEvent("app_closed", { session_duration_seconds: sessionDurationSeconds }),
  connectionStarted: (p: {
    protocol: string;
    serverAddress: string;
    isOwnSubscription: boolean;
    tunMode: boolean;
    systemProxy: boolean;
  }) =>
    trackEvent("connection_started", {
      protocol: p.protocol,
      server_address_hash: hashString(p.serverAddress),
      is_own_subscription: p.isOwnSubscription,
      subscription_type: subscriptionType(p.isOwnSubscription),
      tun_mode: p.tunMode,
      system_proxy: p.systemProxy,
    }),
  connectionEnded: (durationSeconds: number, uploadBytes: number, downloadBytes: number, reason?: string) =>
    trackEvent("connection_ended", {
      duration_seconds: durationSeconds,
      upload_bytes: uploadBytes,
      download_bytes: downloadBytes,
      disconnect_reason: reason || "user_initiated",
    }),
  connectionError: (errorMessage: string, extra: Record<string, unknown> = {}) =>
    trackEvent("connection_error", { error_message: errorMessage, ...extra }),
  userLoggedIn: () => trackEvent("user_logged_in", { method: "browser" }),
  userLoggedOut: () => trackEvent("user_logged_out"),
  subscriptionAdded: (isOwnSubscription: boolean) =>
    trackEvent("subscription_added", { subscription_type: subscriptionType(isOwnSubscription) }),
  subscriptionRefreshed: (serverCount: number) => trackEvent("subscription_refreshed", { server_count: serverCount }),
  settingsChanged: (settingName: string, settingValue: unknown) =>
    trackEvent("settings_changed", { setting_name: settingName, setting_value: settingValue }),
  serverSelected: (protocol: string, isOwnSubscription: boolean) =>
    trackEvent("server_selected", { protocol, is_own_subscription: isOwnSubscription }),
  pageViewed: (path: string) =>
    trackEvent("page_viewed", { page_name: path === "/" ? "home" : path.replace(/^\//, "") }),
  feedbackSent: (hasAttachment: boolean) => trackEvent("feedback_sent", { has_attachment: hasAttachment }),
  coreProcessExit: (core: string, exitCode: number | null, killSignature: string) =>
    trackEvent("core_process_exit", { core, exit_code: exitCode, kill_signature: killSignature }),
  userRegistered: (hasReferral: boolean) => trackEvent("user_registered", { has_referral: hasReferral }),
  featureUsed: (featureName: string, extra: Record<string, unknown> = {}) =>
    trackEvent("feature_used", { feature_name: featureName, ...extra }),
  trialActivated: () => trackEvent("trial_activated"),
  captureException,
};
