// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../bridge/ipc", () => import("../../../test/bridge"));

import { bridge } from "../../../test/bridge";
import { logsStore } from "../../../engine/stores/logsStore";
import { defaultSettings, settingsStore } from "../../../engine/stores/settingsStore";
import { I18nProvider } from "../../i18n";
import { LogsPage } from "./LogsPage";

// The message bar measures itself; jsdom has no layout to observe.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

async function settle() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

function renderPage() {
  render(
    <I18nProvider>
      <LogsPage />
    </I18nProvider>,
  );
}

const button = (id: string) => screen.getByTestId(id) as HTMLButtonElement;

beforeEach(() => {
  bridge.reset();
  logsStore.getState().clearLogs();
  settingsStore.setState({ ...defaultSettings, language: "en" });
});

afterEach(() => cleanup());

describe("LogsPage", () => {
  it("without entries offers nothing to export or clear", () => {
    renderPage();
    expect(button("logs-export").disabled).toBe(true);
    expect(button("logs-clear").disabled).toBe(true);
    expect(screen.getByTestId("logs-count").textContent).toBe("0 entries");
    expect(screen.getByTestId("logs-area").textContent).toBe("No logs yet. Logs will appear here when you connect");
  });

  it("shows each entry with its level, and Clear empties the log", () => {
    logsStore.getState().addLog("warning", "careful");
    logsStore.getState().addLog("error", "broken");
    renderPage();
    const rows = screen.getAllByTestId("log-row");
    expect(rows.map((r) => r.textContent!.slice(8))).toEqual(["WARNINGcareful", "ERRORbroken"]);
    fireEvent.click(button("logs-clear"));
    expect(logsStore.getState().logs).toEqual([]);
    expect(screen.getByTestId("logs-count").textContent).toBe("0 entries");
  });

  it("exports the text to the path the save dialog names", async () => {
    logsStore.getState().addLog("info", "one");
    logsStore.getState().addLog("error", "two");
    bridge.on("plugin:dialog|save", () => "/home/u/out.log");
    renderPage();
    fireEvent.click(button("logs-export"));
    await settle();
    const [save] = bridge.callsOf("plugin:dialog|save");
    expect(save.options).toEqual({
      defaultPath: expect.stringMatching(/^nimbolane-logs-\d{4}-\d{2}-\d{2}\.txt$/),
      filters: [{ name: "Text Files", extensions: ["txt", "log"] }],
    });
    const [write] = bridge.callsOf("plugin:fs|write_text_file");
    expect(write.path).toBe("/home/u/out.log");
    expect(write.contents).toMatch(/^\[\d\d:\d\d:\d\d\] \[INFO\] one\n\[\d\d:\d\d:\d\d\] \[ERROR\] two$/);
    expect(screen.getByTestId("logs-export-outcome").textContent).toBe("Logs saved to /home/u/out.log");
  });

  it("a cancelled dialog writes nothing and logs nothing; a failed write goes to the console only", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    logsStore.getState().addLog("info", "one");
    bridge.on("plugin:dialog|save", () => null);
    renderPage();
    fireEvent.click(button("logs-export"));
    await settle();
    expect(bridge.callsOf("plugin:fs|write_text_file")).toEqual([]);
    expect(error).not.toHaveBeenCalled();
    expect(screen.queryByTestId("logs-export-outcome")).toBeNull();

    bridge.on("plugin:dialog|save", () => "/nowhere/x.txt");
    bridge.on("plugin:fs|write_text_file", () => {
      throw "failed to open file";
    });
    fireEvent.click(button("logs-export"));
    await settle();
    expect(error).toHaveBeenCalledWith("Failed to export logs:", "failed to open file");
    expect(screen.getByTestId("logs-export-outcome").textContent).toBe("Could not save the logs: failed to open file");
    expect(logsStore.getState().logs).toHaveLength(1);
    error.mockRestore();
  });
});
