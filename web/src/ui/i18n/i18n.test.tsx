// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { defaultSettings, settingsStore } from "../../engine/stores/settingsStore";
import { I18nProvider, useTranslation } from "./I18nProvider";
import { en as enTable } from "./en";
import { ru as ruTable } from "./ru";
import { resolveLanguage, translate } from "./translate";
import type { TextTable } from "./types";

/** Every text's dotted key and its placeholders, sorted. */
function flatten(table: TextTable, prefix = ""): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const [k, v] of Object.entries(table)) {
    const key = prefix + k;
    if (typeof v === "string") out.set(key, [...v.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort());
    else for (const [kk, vv] of flatten(v, key + ".")) out.set(kk, vv);
  }
  return out;
}

const en = flatten(enTable);
const ru = flatten(ruTable);

describe("text tables", () => {
  it("hold the same keys with the same named parameters in both languages", () => {
    expect([...ru.keys()].sort()).toEqual([...en.keys()].sort());
    for (const [key, params] of en) expect({ key, params: ru.get(key) }).toEqual({ key, params });
  });

  it("hold every key the views use, none empty", () => {
    const perNamespace: Record<string, number> = {};
    for (const key of en.keys()) {
      const ns = key.split(".")[0];
      perNamespace[ns] = (perNamespace[ns] ?? 0) + 1;
    }
    expect(perNamespace).toEqual({
      nav: 8,
      home: 20,
      auth: 7,
      profile: 20,
      servers: 69,
      settings: 33,
      logs: 5,
      update: 8,
      routing: 71,
      chat: 2,
      subscription: 23,
      feedback: 15,
      onboarding: 24,
      notifications: 3,
      autoRenew: 10,
      planNames: 4,
      openAddress: 3,
      storage: 2,
    });
    for (const lang of [en, ru])
      for (const key of lang.keys()) expect(translate(lang === en ? "en" : "ru", key)).not.toBe("");
  });

  it("leave no English sentence in Russian", () => {
    // Texts that are the same in both languages are names, protocols or examples.
    const same = [...en.keys()].filter(
      (k) => translate("en", k) === translate("ru", k) && /[a-z]{4,} [a-z]{3,}/i.test(translate("en", k)),
    );
    expect(same).toEqual([]);
  });
});

describe("translate", () => {
  it.each([
    ["en", "servers.expiresInDays", { days: 3 }, "Expires in 3 days"],
    ["ru", "servers.expiresInDays", { days: 3 }, "Истекает через 3 дн."],
    ["en", "profile.daysRemaining", undefined, "{days} days remaining"],
    ["en", "subscription.promoApplied", { percent: 15, other: "x" }, "Discount 15% applied!"],
    ["en", "servers.expiresOn", { date: "$& {date}" }, "Expires $& {date}"],
    ["en", "no.such.key", undefined, "no.such.key"],
    ["en", "routing.modes", undefined, "routing.modes"],
    ["en", "routing.modes.bypass-ru", undefined, "Bypass RU"],
    ["en", "nav.home.deeper", undefined, "nav.home.deeper"],
    ["en", "nav.toString", undefined, "nav.toString"],
    ["ru", "", undefined, ""],
  ] as const)("%s %s %j", (lang, key, params, text) => {
    expect(translate(lang, key, params)).toBe(text);
  });

  it.each([
    ["RU", "ru"],
    ["ru-RU", "ru"],
    ["ru", "ru"],
    ["uk-UA", "en"],
    ["en-US", "en"],
    [undefined, "en"],
  ] as const)("system language %s gives %s", (tag, lang) => {
    expect(resolveLanguage("system", tag)).toBe(lang);
  });

  it("follows an explicit setting whatever the browser says", () => {
    expect(resolveLanguage("en", "ru-RU")).toBe("en");
    expect(resolveLanguage("ru", "en-US")).toBe("ru");
  });
});

describe("I18nProvider", () => {
  afterEach(() => {
    cleanup();
    settingsStore.setState({ ...defaultSettings });
  });

  function Label() {
    const { t, language, resolvedLanguage } = useTranslation();
    return <p data-testid="label">{`${t("nav.servers")} ${language} ${resolvedLanguage}`}</p>;
  }

  it("changes every text as soon as the setting changes", () => {
    settingsStore.setState({ language: "en" });
    render(
      <I18nProvider>
        <Label />
      </I18nProvider>,
    );
    expect(screen.getByTestId("label").textContent).toBe("Servers en en");
    act(() => settingsStore.setState({ language: "ru" }));
    expect(screen.getByTestId("label").textContent).toBe("Серверы ru ru");
  });

  it("resolves the system setting from the browser's language", () => {
    vi.spyOn(navigator, "language", "get").mockReturnValue("ru-RU");
    settingsStore.setState({ language: "system" });
    render(
      <I18nProvider>
        <Label />
      </I18nProvider>,
    );
    expect(screen.getByTestId("label").textContent).toBe("Серверы system ru");
    vi.restoreAllMocks();
  });

  it("refuses to work outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Label />)).toThrow("useTranslation must be used within I18nProvider");
    vi.restoreAllMocks();
  });
});

describe("a language's table", () => {
  it("comes when a window shows it: until then the provider keeps the language it shows", async () => {
    // A page's own modules, without the tables the tests start with.
    vi.resetModules();
    const translate = await import("./translate");
    const { I18nProvider: Provider, useTranslation: use } = await import("./I18nProvider");
    const { settingsStore: settings } = await import("../../engine/stores/settingsStore");
    expect(translate.languageLoaded("ru")).toBe(false);
    settings.setState({ language: "en" });
    function Label() {
      const { t, resolvedLanguage } = use();
      return <span data-testid="label">{`${resolvedLanguage} ${t("nav.home")}`}</span>;
    }
    render(
      <Provider>
        <Label />
      </Provider>,
    );
    act(() => settings.setState({ language: "ru" }));
    expect(screen.getByTestId("label").textContent).toBe("en Home");
    await act(() => translate.loadLanguage("ru"));
    expect(screen.getByTestId("label").textContent).toBe("ru Главная");
    expect(translate.translate("ru", "nav.home")).toBe("Главная");
  });
});
