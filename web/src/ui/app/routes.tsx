// The window's pages by path. There is no fallback route: an unknown path
// leaves the content area empty.
import { lazy, Suspense, type ComponentType, type LazyExoticComponent } from "react";
import { Route, Routes } from "react-router-dom";
import { HomePage } from "../pages/home/HomePage";

export const ROUTE_PATHS = ["/", "/servers", "/profile", "/routing", "/chat", "/logs", "/settings"] as const;
export type RoutePath = (typeof ROUTE_PATHS)[number];

// Home is the first screen and ships in the first load; every other page is
// fetched when it is first opened.
const pages: Record<RoutePath, ComponentType | LazyExoticComponent<ComponentType>> = {
  "/": HomePage,
  "/servers": lazy(() => import("../pages/servers/ServersPage").then((m) => ({ default: m.ServersPage }))),
  "/profile": lazy(() => import("../pages/profile/ProfilePage").then((m) => ({ default: m.ProfilePage }))),
  "/routing": lazy(() => import("../pages/routing/RoutingPage").then((m) => ({ default: m.RoutingPage }))),
  "/chat": lazy(() => import("../pages/chat/ChatPage").then((m) => ({ default: m.ChatPage }))),
  "/logs": lazy(() => import("../pages/logs/LogsPage").then((m) => ({ default: m.LogsPage }))),
  "/settings": lazy(() => import("../pages/settings/SettingsPage").then((m) => ({ default: m.SettingsPage }))),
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
