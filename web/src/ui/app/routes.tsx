// The window's pages by path. There is no fallback route: an unknown path
// leaves the content area empty.
import { Suspense, type ComponentType } from "react";
import { HomePage } from "../pages/home/HomePage";
import { lazyPart } from "./lazyPart";
import { useLocation } from "./router";

export const ROUTE_PATHS = ["/", "/servers", "/profile", "/routing", "/chat", "/logs", "/settings"] as const;
export type RoutePath = (typeof ROUTE_PATHS)[number];

// Home is the first screen and ships in the first load; every other page's
// code is fetched once the first screen is idle, so that a click finds it there.
const pages: Record<RoutePath, ComponentType> = {
  "/": HomePage,
  "/servers": lazyPart(() => import("../pages/servers/ServersPage").then((m) => m.ServersPage)).Component,
  "/routing": lazyPart(() => import("../pages/routing/RoutingPage").then((m) => m.RoutingPage)).Component,
  "/profile": lazyPart(() => import("../pages/profile/ProfilePage").then((m) => m.ProfilePage)).Component,
  "/logs": lazyPart(() => import("../pages/logs/LogsPage").then((m) => m.LogsPage)).Component,
  "/settings": lazyPart(() => import("../pages/settings/SettingsPage").then((m) => m.SettingsPage)).Component,
  "/chat": lazyPart(() => import("../pages/chat/ChatPage").then((m) => m.ChatPage)).Component,
};

const isRoute = (path: string): path is RoutePath => (ROUTE_PATHS as readonly string[]).includes(path);

/** The current page, marked with its path; keyed by it, so switching routes replaces it. */
export function AppRoutes() {
  // Paths match exactly, letter case included.
  const { pathname } = useLocation();
  if (!isRoute(pathname)) return null;
  const Page = pages[pathname];
  return (
    <div key={pathname} data-route={pathname} style={{ display: "contents" }}>
      <Suspense fallback={null}>
        <Page />
      </Suspense>
    </div>
  );
}
