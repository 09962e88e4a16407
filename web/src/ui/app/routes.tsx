// The window's pages by path. There is no fallback route: an unknown path
// leaves the content area empty.
import { Route, Routes } from "react-router-dom";

export const ROUTE_PATHS = ["/", "/servers", "/profile", "/routing", "/chat", "/logs", "/settings"] as const;
export type RoutePath = (typeof ROUTE_PATHS)[number];

// Stands in for a page until that page is built; one element per route, so
// switching routes replaces it rather than reusing it.
function PagePlaceholder({ path }: { path: RoutePath }) {
  return <div data-route={path} />;
}

export function AppRoutes() {
  return (
    <Routes>
      {ROUTE_PATHS.map((path) => (
        <Route key={path} path={path} caseSensitive element={<PagePlaceholder key={path} path={path} />} />
      ))}
    </Routes>
  );
}
