// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { FluentProvider, webLightTheme } from "@fluentui/react-components";
import { MemoryRouter, useLocation, useNavigate } from "../app/router";
import { useEffect, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../bridge/ipc", () => import("../../test/bridge"));

import { defaultSettings, settingsStore } from "../../engine/stores/settingsStore";
import { I18nProvider } from "../i18n";
import { ANCHOR_WAIT_MS, MEASURE_DELAY_MS, Onboarding } from "./Onboarding";

let navigateTo: (path: string) => void = () => undefined;

function Where() {
  const location = useLocation();
  navigateTo = useNavigate();
  return <span data-testid="path">{location.pathname}</span>;
}

// How long the Servers page takes to show its area, as a page whose code is
// still loading on its first visit.
let serversLate = 0;

// A page with the markers the tour looks for, placed where a test can find them.
function Page() {
  const { pathname } = useLocation();
  const [late, setLate] = useState(serversLate > 0);
  useEffect(() => {
    if (!late) return;
    const t = setTimeout(() => setLate(false), serversLate);
    return () => clearTimeout(t);
  }, [late]);
  if (late && pathname === "/servers") return null;
  const area = { "/servers": "servers-content", "/": "connection-area", "/settings": "settings-content" }[pathname];
  return (
    <>
      <nav>
        {["home", "servers", "routing", "settings"].map((n) => (
          <a key={n} data-onboarding={`nav-${n}`} />
        ))}
      </nav>
      {area && <main data-onboarding={area} />}
    </>
  );
}

function mount(path = "/") {
  render(
    <FluentProvider theme={webLightTheme}>
      <I18nProvider>
        <MemoryRouter initialEntries={[path]}>
          <Onboarding />
          <Page />
          <Where />
        </MemoryRouter>
      </I18nProvider>
    </FluentProvider>,
  );
}

const rect = (top: number, left: number, width: number, height: number) =>
  ({
    top,
    left,
    width,
    height,
    x: left,
    y: top,
    right: left + width,
    bottom: top + height,
    toJSON: () => ({}),
  }) as DOMRect;

const step = () => screen.queryByTestId("onboarding")?.getAttribute("data-step") ?? null;
const path = () => screen.getByTestId("path").textContent;
const next = () => act(() => fireEvent.click(screen.getByTestId("onboarding-next")));
const wait = (ms = MEASURE_DELAY_MS) => act(() => vi.advanceTimersByTimeAsync(ms));

beforeEach(() => {
  serversLate = 0;
  vi.useFakeTimers();
  localStorage.clear();
  settingsStore.setState({ ...defaultSettings, language: "en", _hasHydrated: true });
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    const id = this.getAttribute("data-onboarding") ?? "";
    if (id.startsWith("nav-")) return rect(100, 10, 40, 40);
    return id ? rect(60, 80, 500, 400) : rect(0, 0, 0, 0);
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("Onboarding", () => {
  it("runs through its six steps on their pages, framing the marked areas, and is done for good", async () => {
    mount("/logs");
    const seen: Array<[string | null, string | null, string]> = [];
    for (let i = 0; i < 6; i++) {
      await wait();
      seen.push([step(), path(), screen.getByTestId("onboarding-counter").textContent ?? ""]);
      if (i === 1) {
        // On the Servers step the area grows by 8 and the entry by 4 on every side.
        expect(screen.getByTestId("onboarding-area").style.top).toBe("52px");
        expect(screen.getByTestId("onboarding-area").style.width).toBe("516px");
        expect(screen.getByTestId("onboarding-nav").style.left).toBe("6px");
        expect(screen.getByTestId("onboarding-nav").style.height).toBe("48px");
        expect(screen.queryByTestId("onboarding-backdrop")).toBeNull();
        expect(screen.getAllByText(/Click "Add"|subscription URL/)).toHaveLength(2);
      }
      if (i === 0 || i === 5) {
        expect(screen.getByTestId("onboarding-backdrop")).toBeTruthy();
        expect(screen.queryByTestId("onboarding-nav")).toBeNull();
      }
      if (i === 3) {
        // The routing page carries no marker here: the plain backdrop, the entry still framed.
        expect(screen.getByTestId("onboarding-backdrop")).toBeTruthy();
        expect(screen.getByTestId("onboarding-nav")).toBeTruthy();
      }
      if (i < 5) next();
    }
    expect(seen).toEqual([
      ["welcome", "/", "1 / 6"],
      ["servers", "/servers", "2 / 6"],
      ["connection", "/", "3 / 6"],
      ["routing", "/routing", "4 / 6"],
      ["settings", "/settings", "5 / 6"],
      ["done", "/", "6 / 6"],
    ]);
    expect(screen.getByTestId("onboarding-next").textContent).toBe("Get Started");
    next();
    expect(step()).toBeNull();
    expect(settingsStore.getState().onboardingCompleted).toBe(true);
    expect(path()).toBe("/");
  });

  it("waits for a page that is still loading, for a bounded time, and frames it once it is there", async () => {
    serversLate = 2_000;
    mount("/servers");
    next();
    await wait();
    expect(step()).toBe("servers");
    expect(screen.getByTestId("onboarding-backdrop")).toBeTruthy();
    // The page renders at the end of one step of the clock, the tour finds it in the next.
    await wait(2_000);
    await wait(200);
    expect(screen.getByTestId("onboarding-area").style.top).toBe("52px");
    expect(screen.getByTestId("onboarding-nav")).toBeTruthy();

    // A step whose page never shows its marker keeps the backdrop, and the tour stops looking.
    next();
    next();
    await wait(ANCHOR_WAIT_MS + 1_000);
    expect(step()).toBe("routing");
    expect(screen.getByTestId("onboarding-backdrop")).toBeTruthy();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("undoes a navigation away from the step's page", async () => {
    mount();
    next();
    await wait();
    expect(path()).toBe("/servers");
    act(() => navigateTo("/routing"));
    expect(path()).toBe("/servers");
  });

  it("Back returns a step and is disabled on the first; Skip ends the tour on any step", async () => {
    mount();
    expect((screen.getByTestId("onboarding-back") as HTMLButtonElement).disabled).toBe(true);
    next();
    next();
    act(() => fireEvent.click(screen.getByTestId("onboarding-back")));
    expect(step()).toBe("servers");
    act(() => fireEvent.click(screen.getByTestId("onboarding-skip")));
    expect(step()).toBeNull();
    expect(settingsStore.getState().onboardingCompleted).toBe(true);
    expect(path()).toBe("/");
  });

  it("shows nothing once finished, and starts again from the first step when asked for again", async () => {
    settingsStore.setState({ onboardingCompleted: true });
    mount("/settings");
    await wait();
    expect(step()).toBeNull();
    expect(path()).toBe("/settings");
    act(() => settingsStore.getState().updateSettings({ onboardingCompleted: false }));
    expect(step()).toBe("welcome");
    expect(path()).toBe("/");
  });

  it("follows the frames when the window is resized", async () => {
    mount();
    next();
    await wait();
    expect(screen.getByTestId("onboarding-area").style.top).toBe("52px");
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(() => rect(200, 80, 500, 400));
    act(() => {
      window.dispatchEvent(new Event("resize"));
    });
    expect(screen.getByTestId("onboarding-area").style.top).toBe("192px");
  });

  it("speaks Russian in a Russian window", async () => {
    settingsStore.setState({ language: "ru" });
    mount();
    expect(screen.getByText("Добро пожаловать в Nimbolane!")).toBeTruthy();
    expect(screen.getByTestId("onboarding-next").textContent).toBe("Далее");
    expect(screen.getByTestId("onboarding-skip").textContent).toBe("Пропустить");
  });
});
