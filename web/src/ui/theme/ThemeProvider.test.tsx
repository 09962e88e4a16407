// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { useThemeClassName } from "@fluentui/react-components";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultSettings, settingsStore } from "../../engine/stores/settingsStore";
import { ThemeProvider } from "./ThemeProvider";

/** A system colour scheme that the test can flip, counting its listeners. */
function fakeScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, f: () => void) => listeners.add(f),
    removeEventListener: (_: string, f: () => void) => listeners.delete(f),
  };
  vi.stubGlobal(
    "matchMedia",
    vi.fn(() => query),
  );
  return {
    listeners,
    flip(next: boolean) {
      dark = next;
      act(() => listeners.forEach((f) => f()));
    },
  };
}

const mark = () => document.documentElement.getAttribute("data-theme");

function Probe() {
  // The kit's provider passes its theme down as CSS variables on its root.
  return <span data-testid="probe" className={useThemeClassName()} />;
}

/** The kit's neutral background 1 as the provider sets it. */
function kitBackground(container: HTMLElement): string {
  const css = [...document.styleSheets]
    .flatMap((sheet) => [...sheet.cssRules].map((r) => r.cssText))
    .join("\n")
    .replace(/\s*\{\s*/g, "{");
  const cls = container
    .querySelector(".fui-FluentProvider")!
    .className.split(" ")
    .find((c) => css.includes(`.${c}{`))!;
  return new RegExp(`\\.${cls}\\{[^}]*--colorNeutralBackground1:\\s*([^;]+);`).exec(css)![1];
}

beforeEach(() => {
  document.documentElement.removeAttribute("data-theme");
  settingsStore.setState({ ...defaultSettings });
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("ThemeProvider", () => {
  it("starts dark with no stored settings and switches the mark and the kit's tokens with the setting", () => {
    fakeScheme(false);
    const { container } = render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(mark()).toBe("dark");
    expect(kitBackground(container)).toBe("#292929");
    act(() => settingsStore.setState({ theme: "light" }));
    expect(mark()).toBe("light");
    expect(kitBackground(container)).toBe("#ffffff");
  });

  it("follows the system's scheme only while the setting is system", () => {
    const scheme = fakeScheme(true);
    settingsStore.setState({ theme: "system" });
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(mark()).toBe("dark");
    scheme.flip(false);
    expect(mark()).toBe("light");

    act(() => settingsStore.setState({ theme: "dark" }));
    expect(scheme.listeners.size).toBe(0);
    scheme.flip(true);
    scheme.flip(false);
    expect(mark()).toBe("dark");
  });
});
