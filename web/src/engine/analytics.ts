// Product analytics: one named helper per event so that every part of the
// front end reports the same vocabulary. Events go to a sink; the analytics
// SDK plugs itself in there once it is started, and tests read it.

export interface AnalyticsEvent {
  event: string;
  properties: Record<string, unknown>;
}

export type AnalyticsSink = (event: AnalyticsEvent) => void;

let sink: AnalyticsSink = () => {};
let appVersion = "unknown";

/** Replaces where events go; answers the previous sink. */
export function setAnalyticsSink(next: AnalyticsSink): AnalyticsSink {
  const previous = sink;
  sink = next;
  return previous;
}

/** Who the events are about: the SDK's person, or a test's record of it. */
export interface AnalyticsPerson {
  identify(distinctId: string, properties: Record<string, unknown>): void;
  reset(): void;
}

let person: AnalyticsPerson | null = null;

/** Replaces what identify and reset reach; answers the previous one. */
export function setAnalyticsPerson(next: AnalyticsPerson | null): AnalyticsPerson | null {
  const previous = person;
  person = next;
  return previous;
}

/** Ties the following events to the signed-in account. */
export function identifyUser(id: string, email: string | null | undefined, extra: Record<string, unknown> = {}): void {
  try {
    person?.identify(String(id), { email, ...extra });
  } catch {
    /* reporting never breaks sign-in */
  }
}

/** Forgets the account: later events belong to an anonymous person again. */
export function resetAnalyticsUser(): void {
  try {
    person?.reset();
  } catch {
    /* ignored */
  }
}

export function setAnalyticsAppVersion(version: string): void {
  appVersion = version;
}

function send(event: AnalyticsEvent): void {
  // Reporting must never break the operation that reports.
  try {
    sink(event);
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
  pageViewed: (path: string) => trackEvent("page_viewed", { page_name: path === "/" ? "home" : path.replace(/^\//, "") }),
  feedbackSent: (hasAttachment: boolean) => trackEvent("feedback_sent", { has_attachment: hasAttachment }),
  coreProcessExit: (core: string, exitCode: number | null, killSignature: string) =>
    trackEvent("core_process_exit", { core, exit_code: exitCode, kill_signature: killSignature }),
  userRegistered: (hasReferral: boolean) => trackEvent("user_registered", { has_referral: hasReferral }),
  featureUsed: (featureName: string, extra: Record<string, unknown> = {}) =>
    trackEvent("feature_used", { feature_name: featureName, ...extra }),
  trialActivated: () => trackEvent("trial_activated"),
  captureException,
};
