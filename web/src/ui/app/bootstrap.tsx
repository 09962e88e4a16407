// What runs once per page load, before and around the first render.
import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { BrowserRouter } from "./router";
import { analytics } from "../../engine/analytics";
import { App } from "./App";
import { afterFirstScreen } from "./firstScreen";
import { prefetchParts } from "./lazyPart";
import { VersionStamp } from "../frame/VersionStamp";
import { I18nProvider } from "../i18n";
import { ThemeProvider } from "../theme";

export interface StartupParts {
  /** Starts the analytics client once the first screen is idle; app_opened follows once it has finished. */
  initAnalytics?: () => Promise<unknown>;
  /** Page-long watchers of the cores' exits. */
  watchCoreExitForAnalytics?: () => unknown;
  watchCoreExitForKillSwitch?: () => unknown;
}

/**
 * The window opens the page as "/index.html", which names no route: the
 * address becomes "/" (the same asset) so that the window starts on Home.
 */
function settleStartPath(): void {
  if (window.location.pathname !== "/index.html") return;
  window.history.replaceState(window.history.state, "", "/" + window.location.search + window.location.hash);
}

function startWatcher(watch: (() => unknown) | undefined): void {
  if (!watch) return;
  try {
    // A watcher that cannot subscribe leaves the rest of the page working.
    Promise.resolve(watch()).catch((e) => console.error(e));
  } catch (e) {
    console.error(e);
  }
}

export function bootstrap(rootElement: HTMLElement, parts: StartupParts = {}): Root {
  // What a click will need first, then the analytics SDK: neither is part of
  // the first screen, and events wait in the analytics queue until it is up.
  prefetchParts();
  afterFirstScreen(() => {
    let started: Promise<unknown>;
    try {
      started = Promise.resolve(parts.initAnalytics?.());
    } catch (e) {
      started = Promise.reject(e);
    }
    // Reported whether or not the client came up: without it the event simply goes nowhere.
    const opened = () => analytics.appOpened();
    started.then(opened, opened);
  });

  startWatcher(parts.watchCoreExitForAnalytics);
  startWatcher(parts.watchCoreExitForKillSwitch);

  const loadedAt = Date.now();
  window.addEventListener("beforeunload", () => {
    analytics.appClosed(Math.round((Date.now() - loadedAt) / 1000));
  });

  settleStartPath();
  const root = createRoot(rootElement);
  root.render(
    <StrictMode>
      <BrowserRouter>
        <I18nProvider>
          <ThemeProvider>
            <App />
          </ThemeProvider>
        </I18nProvider>
      </BrowserRouter>
      <VersionStamp />
    </StrictMode>,
  );
  return root;
}
