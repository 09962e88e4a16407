// The window's pages by address. The program has a handful of fixed paths and
// only ever moves between them, so its router is this much: the current path,
// a way to go to another one, and the browser's history kept in step (the
// back and forward of the history, and anything that pushes an entry and says
// so with a popstate event, move the page as well). A general-purpose router
// weighed more than a tenth of the first screen's code.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

export interface Location {
  pathname: string;
}

export type NavigateFunction = (to: string) => void;

interface RouterValue {
  location: Location;
  navigate: NavigateFunction;
}

const RouterContext = createContext<RouterValue | null>(null);

/** The path part of an address given relative to the current one ("/servers", "/logs?x#y"). */
function pathOf(to: string, base: string): string {
  return new URL(to, base).pathname;
}

function Router({
  pathname,
  navigate,
  children,
}: {
  pathname: string;
  navigate: NavigateFunction;
  children: ReactNode;
}) {
  const value = useMemo(() => ({ location: { pathname }, navigate }), [pathname, navigate]);
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

/** The window's router: the path is the document's, and every move is an entry in its history. */
export function BrowserRouter({ children }: { children: ReactNode }) {
  const [pathname, setPathname] = useState(() => window.location.pathname);
  useEffect(() => {
    const follow = () => setPathname(window.location.pathname);
    window.addEventListener("popstate", follow);
    // A move between the first render and this effect is not lost.
    follow();
    return () => window.removeEventListener("popstate", follow);
  }, []);
  const navigate = useCallback((to: string) => {
    window.history.pushState(null, "", to);
    setPathname(window.location.pathname);
  }, []);
  return (
    <Router pathname={pathname} navigate={navigate}>
      {children}
    </Router>
  );
}

/** A router of its own, away from the document's address: for views rendered on their own. */
export function MemoryRouter({ initialEntries = ["/"], children }: { initialEntries?: string[]; children: ReactNode }) {
  const [pathname, setPathname] = useState(() => pathOf(initialEntries[initialEntries.length - 1] ?? "/", "memory:/"));
  const navigate = useCallback((to: string) => setPathname((from) => pathOf(to, `memory:${from}`)), []);
  return (
    <Router pathname={pathname} navigate={navigate}>
      {children}
    </Router>
  );
}

function useRouter(): RouterValue {
  const value = useContext(RouterContext);
  if (!value) throw new Error("a view that reads the page's path must be within a router");
  return value;
}

export const useLocation = (): Location => useRouter().location;
export const useNavigate = (): NavigateFunction => useRouter().navigate;
