// The window's pages by path. There is no fallback route: an unknown path
// leaves the content area empty.
import { Suspense, type ComponentType } from "react";
import { Route, Routes } from "react-router-dom";
import { HomePage } from "../pages/home/HomePage";
import { lazyPart } from "./lazyPart";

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

/** The current page, marked with its path; one element per route, so switching routes replaces it. */
export function AppRoutes() {
  return (
    <Routes>
      {ROUTE_PATHS.map((path) => {
        const Page = pages[path];
        return (
          <Route
            key={path}
            path={path}
            caseSensitive
            element={
              <div key={path} data-route={path} style={{ display: "contents" }}>
                <Suspense fallback={null}>
                  <Page />
                </Suspense>
              </div>
            }
          />
        );
      })}
    </Routes>
  );
}
