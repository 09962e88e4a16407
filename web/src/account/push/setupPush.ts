// Web push: the service worker, the push token registered with the service,
// and the pushes that arrive while the page is in front. Nothing here may
// hold up signing in or the start: every step that fails ends quietly with a
// log line, and the next sign-in tries again.
import { errorText, log } from "../../engine/log";
import { apiClient } from "../apiClient";
import { pagePushConfig, vapidKey } from "./pushConfig";

export const SERVICE_WORKER_PATH = "/firebase-messaging-sw.js";

export interface PushMessage {
  notification?: { title?: string; body?: string; icon?: string };
}

/** What the program asks of the push SDK. */
export interface PushSdk {
  isSupported(): Promise<boolean>;
  /** The app and messaging objects from the configuration. */
  createMessaging(config: Record<string, string>): unknown;
  getToken(
    messaging: unknown,
    options: { vapidKey: string; serviceWorkerRegistration: ServiceWorkerRegistration },
  ): Promise<string>;
  onMessage(messaging: unknown, handler: (message: PushMessage) => void): () => void;
}

async function loadSdk(): Promise<PushSdk> {
  // Loaded when first needed: it is large, and a signed-out start never needs it.
  const [{ initializeApp }, m] = await Promise.all([import("firebase/app"), import("firebase/messaging")]);
  return {
    isSupported: m.isSupported,
    createMessaging: (config) => m.getMessaging(initializeApp(config)),
    getToken: (messaging, options) => m.getToken(messaging as ReturnType<typeof m.getMessaging>, options),
    onMessage: (messaging, handler) => m.onMessage(messaging as ReturnType<typeof m.getMessaging>, handler),
  };
}

let sdkLoader: () => Promise<PushSdk> = loadSdk;
let messaging: unknown = null;
let stopForeground: (() => void) | null = null;

/** Tests hand in a scripted SDK; this also forgets the objects made so far. */
export function setPushSdkLoader(loader: () => Promise<PushSdk>): void {
  sdkLoader = loader;
  messaging = null;
  stopForeground = null;
}

const messageOf = (e: unknown) => errorText(e);

// The token lets anyone send pushes to this device; the Logs page, and
// whatever the user copies from it, shows only enough to tell tokens apart,
// at every level.
function logToken(token: string): void {
  const shown = token.slice(0, Math.min(12, Math.floor(token.length / 4)));
  log("info", "[FCM] token registered (" + shown + "…)");
}

function showForeground(message: PushMessage): void {
  const title = message.notification?.title || "Nimbolane";
  const body = message.notification?.body || "";
  log("info", "[FCM] foreground push: " + title + (body ? " — " + body : ""));
  try {
    new Notification(title, { body, icon: message.notification?.icon || "/logo.png" });
  } catch {
    /* a push that cannot be shown is simply not shown */
  }
}

/** Registers for web push; never throws. */
export async function setupPush(): Promise<void> {
  try {
    const sdk = await sdkLoader();
    let supported = false;
    try {
      supported = await sdk.isSupported();
    } catch {
      supported = false;
    }
    if (!supported) return log("warning", "[FCM] not supported in this webview");
    if (typeof Notification === "undefined") return log("warning", "[FCM] Notification API unavailable");
    if (!("serviceWorker" in navigator) || !navigator.serviceWorker)
      return log("warning", "[FCM] service workers unavailable");

    let registration: ServiceWorkerRegistration;
    try {
      registration = await navigator.serviceWorker.register(SERVICE_WORKER_PATH, { scope: "/" });
      log("info", "[FCM] service worker registered");
    } catch (e) {
      return log("error", "[FCM] SW register failed: " + messageOf(e));
    }

    let permission: NotificationPermission = Notification.permission;
    if (permission === "default") permission = await Notification.requestPermission();
    if (permission !== "granted")
      return log("warning", `[FCM] permission ${permission} — no push tokens will be issued`);

    try {
      messaging ??= sdk.createMessaging(pagePushConfig);
    } catch (e) {
      return log("error", "[FCM] init failed: " + messageOf(e));
    }

    let token: string;
    try {
      token = await sdk.getToken(messaging, { vapidKey, serviceWorkerRegistration: registration });
    } catch (e) {
      return log("error", "[FCM] getToken failed: " + messageOf(e));
    }
    if (!token) return log("warning", "[FCM] getToken returned empty");
    logToken(token);

    try {
      await apiClient.registerFcmToken(token);
      log("info", "[FCM] token sent to backend");
    } catch (e) {
      log("warning", "[FCM] backend registration failed: " + messageOf(e));
    }

    stopForeground?.();
    stopForeground = sdk.onMessage(messaging, showForeground);
  } catch (e) {
    log("error", "[FCM] init unexpected error: " + messageOf(e));
  }
}
