// The push service worker ("firebase-messaging-sw.js"): shows the pushes
// that arrive while the window is hidden or in the background, and brings the
// window forward when one is clicked. Built into one file of its own with the
// SDK inside (see vite.config.ts): a worker whose scope is the whole program
// must not run scripts fetched from anyone's host.
import { initializeApp } from "firebase/app";
import { getMessaging, onBackgroundMessage } from "firebase/messaging/sw";
import { pushConfig } from "./pushConfig";

interface WindowClientLike {
  focus?: () => Promise<unknown>;
}

interface WorkerScope {
  registration: { showNotification(title: string, options: Record<string, unknown>): Promise<void> };
  clients: {
    matchAll(options: { type: string; includeUncontrolled: boolean }): Promise<WindowClientLike[]>;
    openWindow?: (url: string) => Promise<unknown>;
  };
  addEventListener(type: "notificationclick", listener: (event: NotificationClickLike) => void): void;
}

interface NotificationClickLike {
  notification: { close(): void };
  waitUntil(p: Promise<unknown>): void;
}

const scope = self as unknown as WorkerScope;

const messaging = getMessaging(initializeApp(pushConfig));

onBackgroundMessage(messaging, (payload) => {
  const n = payload.notification ?? {};
  void scope.registration.showNotification(n.title || "Nimbolane", {
    body: n.body || "",
    icon: n.icon || "/logo.png",
    badge: "/favicon.png",
    data: payload.data ?? {},
  });
});

scope.addEventListener("notificationclick", (event) => {
  event.notification.close();
  event.waitUntil(
    scope.clients.matchAll({ type: "window", includeUncontrolled: true }).then((windows) => {
      const focusable = windows.find((w) => typeof w.focus === "function");
      if (focusable) return focusable.focus!();
      if (scope.clients.openWindow) return scope.clients.openWindow("/");
      return undefined;
    }),
  );
});
