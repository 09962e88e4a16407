// @vitest-environment jsdom
// A write of the page's storage that is refused (the quota, a full disk):
// the store lives on in memory, the record saved last stays whole, and the
// user and the log hear of it once.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { server } from "../../../test/fixtures";
import { I18nProvider } from "../../i18n";
import { StorageWarning } from "./StorageWarning";
import { logsStore } from "../../../engine/stores/logsStore";
import { storageTrouble } from "../../../engine/stores/persisted";
import { SERVERS_STORAGE_KEY, serversStore } from "../../../engine/stores/serversStore";
import { settingsStore } from "../../../engine/stores/settingsStore";

globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

const quota = () => {
  throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
};

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  storageTrouble.setState({ refusedStore: null, dismissed: false });
});

describe("a refused write of the page's storage", () => {
  it("keeps the last saved record, the state in memory, and says so once", async () => {
    serversStore.getState().importServers([server({ name: "🇩🇪 Берлин" })]);
    const saved = localStorage.getItem(SERVERS_STORAGE_KEY);
    expect(saved).toContain("Берлин");

    render(
      <I18nProvider>
        <StorageWarning />
      </I18nProvider>,
    );
    expect(screen.queryByTestId("storage-warning")).toBeNull();

    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(quota);
    const many = Array.from({ length: 3000 }, (_, i) => server({ name: `东京 ${i}`, port: 1000 + i }));
    act(() => serversStore.getState().importServers(many));
    act(() => settingsStore.setState({ socksPort: 20808 }));
    expect(setItem).toHaveBeenCalled();

    expect(serversStore.getState().servers).toHaveLength(3001);
    expect(localStorage.getItem(SERVERS_STORAGE_KEY)).toBe(saved);
    const lines = logsStore.getState().logs.filter((l) => l.message.includes("was refused"));
    expect(lines.map((l) => [l.level, l.message])).toEqual([
      [
        "error",
        `Saving "${SERVERS_STORAGE_KEY}" was refused (QuotaExceededError: The quota has been exceeded.); the last saved state is kept`,
      ],
    ]);
    expect(screen.getByTestId("storage-warning").textContent).toContain("Changes cannot be saved");

    fireEvent.click(screen.getByTestId("storage-warning-dismiss"));
    act(() => serversStore.getState().importServers([server({ name: "again" })]));
    expect(screen.queryByTestId("storage-warning")).toBeNull();
    expect(logsStore.getState().logs.filter((l) => l.message.includes("was refused"))).toHaveLength(1);
  });
});
