// Turns the theme setting into the appearance shown: the document's mark for
// the program's own style rules, and the kit's matching theme for every view.
import { FluentProvider, webDarkTheme, webLightTheme } from "@fluentui/react-components";
import { useLayoutEffect, useState, type ReactNode } from "react";
import { useStore } from "zustand";
import { settingsStore, type AppSettings } from "../../engine/stores/settingsStore";

export type ResolvedTheme = "light" | "dark";

// The kit's font stacks name the families of every system it runs on. The
// program runs on Windows, where the first family is always there; on any
// other host the engine looks up each absent family in turn before it falls
// back, for every size and weight the first screen uses, which cost the Linux
// host's first layout some 150 ms. The text looks the same either way.
const FONTS = {
  fontFamilyBase: "'Segoe UI', sans-serif",
  fontFamilyNumeric: "Bahnschrift, 'Segoe UI', sans-serif",
};
const DARK = { ...webDarkTheme, ...FONTS };
const LIGHT = { ...webLightTheme, ...FONTS };
const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemQuery(): MediaQueryList | null {
  return typeof window !== "undefined" && typeof window.matchMedia === "function"
    ? window.matchMedia(DARK_QUERY)
    : null;
}

export function resolveTheme(setting: AppSettings["theme"], systemDark: boolean): ResolvedTheme {
  if (setting === "system") return systemDark ? "dark" : "light";
  return setting;
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const setting = useStore(settingsStore, (s) => s.theme);
  // Dark until the setting has been applied for the first time.
  const [resolved, setResolved] = useState<ResolvedTheme>("dark");

  // Before the first paint, so the page never shows the wrong mark.
  useLayoutEffect(() => {
    const query = systemQuery();
    const apply = () => {
      const theme = resolveTheme(setting, query?.matches ?? false);
      setResolved(theme);
      document.documentElement.setAttribute("data-theme", theme);
    };
    apply();
    if (!query || setting !== "system") return;
    query.addEventListener("change", apply);
    return () => query.removeEventListener("change", apply);
  }, [setting]);

  return (
    <FluentProvider theme={resolved === "dark" ? DARK : LIGHT} style={{ height: "100%" }}>
      {children}
    </FluentProvider>
  );
}
