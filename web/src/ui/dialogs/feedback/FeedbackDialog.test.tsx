// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { FluentProvider, webDarkTheme } from "@fluentui/react-components";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../bridge/ipc", () => import("../../../test/bridge"));

import { apiClient } from "../../../account/apiClient";
import { authStore } from "../../../account/authStore";
import { setAnalyticsSink, type AnalyticsEvent } from "../../../engine/analytics";
import { defaultSettings, settingsStore } from "../../../engine/stores/settingsStore";
import { bridge } from "../../../test/bridge";
import { I18nProvider } from "../../i18n";
import { FEEDBACK_CLOSE_DELAY_MS, FeedbackDialog } from "./FeedbackDialog";

const ok = JSON.stringify({ status: "success", data: { id: 7 } });
let events: AnalyticsEvent[];

function renderDialog() {
  return render(
    <FluentProvider theme={webDarkTheme}>
      <I18nProvider>
        <FeedbackDialog trigger={<button data-testid="feedback-trigger">Feedback</button>} />
      </I18nProvider>
    </FluentProvider>,
  );
}

const click = async (testId: string) => {
  await act(async () => {
    fireEvent.click(screen.getByTestId(testId));
  });
};
const type = async (testId: string, value: string) => {
  await act(async () => {
    const el = screen.getByTestId(testId);
    const field = el.matches("input, textarea") ? el : el.querySelector("input, textarea")!;
    fireEvent.change(field, { target: { value } });
  });
};
const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

beforeEach(() => {
  bridge.reset();
  settingsStore.setState({ ...defaultSettings, language: "en" });
  authStore.setState({ token: null, user: null });
  apiClient.setToken(null);
  events = [];
  setAnalyticsSink((e) => events.push(e));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("FeedbackDialog", () => {
  it("a message of spaces alone asks for a message and sends nothing", async () => {
    renderDialog();
    await click("feedback-trigger");
    await type("feedback-message", "   ");
    await click("feedback-send");
    expect(screen.getByTestId("feedback-error").textContent).toBe("Please enter a message");
    expect(bridge.callsOf("api_send_feedback")).toEqual([]);
  });

  it("signed out: trimmed texts, an empty e-mail as null, the file; then success and an empty form 1.5 s later", async () => {
    bridge.on("api_send_feedback", () => ok);
    bridge.on("plugin:dialog|open", () => "C:\\Users\\me\\logs\\app.log");
    renderDialog();
    await click("feedback-trigger");
    await type("feedback-subject", "  Slow  ");
    await type("feedback-message", "  It hangs\n");
    await click("feedback-select-file");
    await settle();
    expect(screen.getByTestId("feedback-file").textContent).toBe("app.log");
    vi.useFakeTimers();
    await click("feedback-send");
    await settle();
    expect(bridge.callsOf("api_send_feedback")).toEqual([
      { message: "It hangs", subject: "Slow", email: null, filePath: "C:\\Users\\me\\logs\\app.log", token: null },
    ]);
    expect(bridge.callsOf("plugin:dialog|open")[0]).toEqual({
      options: {
        multiple: false,
        filters: [{ name: "Attachments", extensions: ["png", "jpg", "jpeg", "gif", "pdf", "txt", "log", "zip"] }],
      },
    });
    expect(events.map((e) => e.event)).toEqual(["feedback_sent"]);
    expect(events[0].properties).toMatchObject({ has_attachment: true });
    expect(screen.getByTestId("feedback-success").textContent).toBe("Feedback sent successfully!");
    await act(async () => {
      vi.advanceTimersByTime(FEEDBACK_CLOSE_DELAY_MS);
    });
    expect(screen.queryByTestId("feedback-dialog")).toBeNull();
    vi.useRealTimers();
    await click("feedback-trigger");
    expect((screen.getByTestId("feedback-message") as HTMLTextAreaElement).value).toBe("");
    expect(screen.queryByTestId("feedback-file")).toBeNull();
    expect(screen.queryByTestId("feedback-success")).toBeNull();
  });

  it("signed in: no e-mail field, the user's own e-mail is sent; a removed file is not sent", async () => {
    authStore.setState({ token: "tok", user: { id: 1, email: "me@example.org" } as never });
    apiClient.setToken("tok");
    bridge.on("api_send_feedback", () => ok);
    bridge.on("plugin:dialog|open", () => "/home/me/shot.png");
    renderDialog();
    await click("feedback-trigger");
    expect(screen.queryByTestId("feedback-email")).toBeNull();
    await type("feedback-message", "hello");
    await click("feedback-select-file");
    await settle();
    await click("feedback-file-remove");
    await click("feedback-send");
    await settle();
    expect(bridge.callsOf("api_send_feedback")).toEqual([
      { message: "hello", subject: null, email: "me@example.org", filePath: null, token: "tok" },
    ]);
    expect(events.map((e) => e.event)).toEqual(["feedback_sent"]);
    expect(events[0].properties).toMatchObject({ has_attachment: false });
  });

  it("a service error shows its message and keeps everything typed", async () => {
    bridge.on("api_send_feedback", () => JSON.stringify({ status: "error", message: "Too many requests" }));
    renderDialog();
    await click("feedback-trigger");
    await type("feedback-message", "hello");
    await click("feedback-send");
    await settle();
    expect(screen.getByTestId("feedback-error").textContent).toBe("Too many requests");
    expect((screen.getByTestId("feedback-message") as HTMLTextAreaElement).value).toBe("hello");
    expect(events).toEqual([]);
    // Cancel keeps the error for the next opening; Escape clears it.
    await click("feedback-cancel");
    await click("feedback-trigger");
    expect(screen.getByTestId("feedback-error").textContent).toBe("Too many requests");
    await act(async () => {
      fireEvent.keyDown(screen.getByTestId("feedback-message"), { key: "Escape" });
    });
    await click("feedback-trigger");
    expect(screen.queryByTestId("feedback-error")).toBeNull();
    expect((screen.getByTestId("feedback-message") as HTMLTextAreaElement).value).toBe("hello");
  });
});
