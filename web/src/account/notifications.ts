// The service's news for the signed-in user: what the back end's stream and
// the latest-notification request bring, kept for the title bar's bell and
// announced as system notifications.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { invoke, listen } from "../bridge/ipc";
import { notification } from "../bridge/plugins";
import { errorText, log } from "../engine/log";
import { isRecord, pageStorage } from "../engine/stores/persisted";
import { apiClient } from "./apiClient";

export interface NotificationItem {
  id: string;
  title: string;
  body: string;
  url?: string;
  /** Milliseconds since the Unix epoch. */
  createdAt: number;
  read: boolean;
}

export const NOTIFICATIONS_STORAGE_KEY = "nimbolane-notifications";
export const MAX_NOTIFICATIONS = 50;
const DEFAULT_TITLE = "Nimbolane";

const textOf = (v: unknown): string => (typeof v === "string" ? v : "");
const firstText = (...values: unknown[]): string => values.map(textOf).find((t) => t !== "") ?? "";

/** An item from what the service sent (JSON text, plain text or an object); null when there is nothing to show. */
export function normalizeNotification(raw: unknown): NotificationItem | null {
  let value = raw;
  if (typeof raw === "string") {
    try {
      value = JSON.parse(raw);
    } catch {
      if (raw.trim() === "") return null;
      return { id: "t-" + raw, title: DEFAULT_TITLE, body: raw, createdAt: Date.now(), read: false };
    }
  }
  if (!isRecord(value)) return null;
  const o = isRecord(value.notification) ? { ...value, ...value.notification } : value;
  const body = firstText(o.body, o.message, o.text);
  const title = textOf(o.title);
  if (title === "" && body === "") return null;
  const created = firstText(o.created_at, o.createdAt);
  const parsed = created === "" ? NaN : Date.parse(created);
  const url = firstText(o.url, o.link);
  const item: NotificationItem = {
    id: o.id !== undefined && o.id !== null ? String(o.id) : [title, body, created].join("|"),
    title: title || DEFAULT_TITLE,
    body,
    createdAt: Number.isNaN(parsed) ? Date.now() : parsed,
    read: false,
  };
  if (url) item.url = url;
  return item;
}

export interface NotificationsState {
  /** Newest first. */
  items: NotificationItem[];
  /** False when an item with the same id is already held. */
  add: (item: NotificationItem) => boolean;
  markAllRead: () => void;
  markRead: (id: string) => void;
  clear: () => void;
}

function storedItem(v: unknown): NotificationItem | null {
  if (!isRecord(v) || typeof v.id !== "string" || typeof v.title !== "string" || typeof v.body !== "string")
    return null;
  if (typeof v.createdAt !== "number" || !Number.isFinite(v.createdAt)) return null;
  const item: NotificationItem = {
    id: v.id,
    title: v.title,
    body: v.body,
    createdAt: v.createdAt,
    read: v.read === true,
  };
  if (typeof v.url === "string" && v.url) item.url = v.url;
  return item;
}

function restoredItems(persisted: unknown): NotificationItem[] | null {
  if (!isRecord(persisted) || !Array.isArray(persisted.items)) return null;
  const seen = new Set<string>();
  const items: NotificationItem[] = [];
  for (const raw of persisted.items) {
    const item = storedItem(raw);
    if (!item || seen.has(item.id)) continue;
    seen.add(item.id);
    items.push(item);
  }
  return items.slice(0, MAX_NOTIFICATIONS);
}

export const notificationsStore = create<NotificationsState>()(
  persist(
    (set, get) => ({
      items: [],
      add: (item) => {
        if (get().items.some((i) => i.id === item.id)) return false;
        set({ items: [item, ...get().items].slice(0, MAX_NOTIFICATIONS) });
        return true;
      },
      markAllRead: () => set({ items: get().items.map((i) => (i.read ? i : { ...i, read: true })) }),
      markRead: (id) => set({ items: get().items.map((i) => (i.id === id && !i.read ? { ...i, read: true } : i)) }),
      clear: () => set({ items: [] }),
    }),
    {
      name: NOTIFICATIONS_STORAGE_KEY,
      version: 0,
      storage: createJSONStorage(() => pageStorage),
      partialize: (s) => ({ items: s.items }),
      merge: (persisted, current) => ({ ...current, items: restoredItems(persisted) ?? current.items }),
    },
  ),
);

async function notificationsAllowed(): Promise<boolean> {
  const permission = Notification.permission;
  if (permission !== "default") return permission === "granted";
  // The web view has not been asked yet; the system may have been. A shell
  // without the plug-in refuses the call, which counts as not granted.
  return notification.isPermissionGranted().then(
    (granted) => granted === true,
    () => false,
  );
}

/** A system notification, when the user allows them (asked once when undecided). */
export async function showToast(title: string, body: string): Promise<void> {
  try {
    let granted = await notificationsAllowed();
    if (!granted) granted = (await Notification.requestPermission()) === "granted";
    if (granted) new Notification(title, { body });
  } catch (e) {
    log("warning", "[Notifications] toast failed: " + errorText(e));
  }
}

/** Stores what the service sent; a new item is announced when `toast` asks for it. */
export function ingestNotification(raw: unknown, toast: boolean): void {
  const item = normalizeNotification(raw);
  if (!item) return;
  if (notificationsStore.getState().add(item) && toast) void showToast(item.title, item.body);
}

/**
 * Listens to the back end's stream, fetches the latest item and starts the
 * stream, all at once; the answer stops the feed. A stop that comes before
 * the listener is in place is honoured as soon as it is.
 */
export function startNotificationFeed(token: string): () => void {
  let stopped = false;
  let unlisten: (() => void) | null = null;

  listen("notification", (e) => {
    if (!stopped) ingestNotification(e.payload, true);
  }).then(
    (stop) => {
      if (stopped) stop();
      else unlisten = stop;
    },
    () => undefined,
  );

  apiClient.getLatestNotification().then(
    (latest) => {
      if (latest !== null) ingestNotification(latest, false);
    },
    (e) => log("warning", "[Notifications] latest failed: " + errorText(e)),
  );

  invoke("notifications_stream_start", { token }).catch((e) =>
    log("error", "[Notifications] stream failed: " + errorText(e)),
  );

  return () => {
    stopped = true;
    unlisten?.();
    unlisten = null;
    invoke("notifications_stream_stop").catch(() => undefined);
  };
}
