// What runs once per page load, before and around the first render.
import { StrictMode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { BrowserRouter } from "./router";
import { analytics } from "../../engine/analytics";
import { App } from "./App";
import { afterFirstScreen } from "./firstScreen";
import { prefetchParts } from "./lazyPart";
import { settingsStore } from "../../engine/stores/settingsStore";
import { VersionStamp } from "../frame/VersionStamp";
import { I18nProvider, LANGUAGES, loadLanguage, resolveLanguage } from "../i18n";
import { tourForFirstScreen } from "../onboarding/OnboardingWhenDue";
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
  // The analytics SDK first, then what a click will need: neither is part of
  // the first screen. Events wait in a queue of the page's memory until the
  // SDK is up, and a reload or an exit before then loses them; the pages'
  // code, one part per idle slot, can take many seconds on a busy machine.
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
  prefetchParts();

  startWatcher(parts.watchCoreExitForAnalytics);
  startWatcher(parts.watchCoreExitForKillSwitch);

  const loadedAt = Date.now();
  window.addEventListener("beforeunload", () => {
    analytics.appClosed(Math.round((Date.now() - loadedAt) / 1000));
  });

  // The other language's texts, for a switch in the settings.
  afterFirstScreen(() => Promise.all(LANGUAGES.map(loadLanguage)));

  settleStartPath();
  const root = createRoot(rootElement);
  const render = () =>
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
  // What this first screen shows and does not come with the page is fetched
  // before it is drawn: the window's language if it is not English, and the
  // tour on a first start. Later starts in English wait for nothing.
  const language = resolveLanguage(settingsStore.getState().language, navigator.language);
  const waits = [language === "en" ? null : loadLanguage(language), tourForFirstScreen()].filter((w) => w !== null);
  if (waits.length === 0) render();
  // A part that could not be fetched is not worth a blank window.
  else void Promise.allSettled(waits).then(render);
  return root;
}
