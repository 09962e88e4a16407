// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { FluentProvider, webDarkTheme } from "@fluentui/react-components";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../bridge/ipc", () => import("../../../test/bridge"));

import { authStore } from "../../../account/authStore";
import { defaultSettings, settingsStore } from "../../../engine/stores/settingsStore";
import { bridge } from "../../../test/bridge";
import { I18nProvider } from "../../i18n";
import { BrowserLoginDialog, LOGIN_POLL_MS } from "./BrowserLoginDialog";

const envelope = (data: unknown, status = "success", message = "") => JSON.stringify({ status, data, message });
const USER = { id: 7, email: "a@example.com", subscription_plan: "pro" };

let statuses: string[];

function Harness() {
  const [open, setOpen] = useState(true);
  return (
    <FluentProvider theme={webDarkTheme}>
      <I18nProvider>
        <button data-testid="reopen" onClick={() => setOpen(true)} />
        <span data-testid="open-state">{String(open)}</span>
        <BrowserLoginDialog open={open} onOpenChange={setOpen} />
      </I18nProvider>
    </FluentProvider>
  );
}

async function flush() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}
const tick = (ms = LOGIN_POLL_MS) => act(() => vi.advanceTimersByTimeAsync(ms));
const polls = () => bridge.callsOf("api_app_auth_status").length;
const isOpen = () => screen.getByTestId("open-state").textContent === "true";

async function startSignIn() {
  render(<Harness />);
  fireEvent.click(screen.getByTestId("login-start"));
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers();
  bridge.reset();
  settingsStore.setState({ ...defaultSettings, language: "en" });
  authStore.setState({
    token: null,
    user: null,
    subscription: null,
    error: null,
    isLoading: false,
    appAuthSessionId: null,
    appAuthUrl: null,
  });
  statuses = [];
  bridge.on("api_app_auth_init", () => envelope({ session_id: "s1", auth_url: "https://example.com/auth/s1" }));
  bridge.on("api_app_auth_status", () => {
    const status = statuses.shift() ?? "pending";
    return envelope(status === "confirmed" ? { status, token: "tok", user: USER } : { status });
  });
  bridge.on("api_get_subscription", () => envelope(null, "error", "no subscription"));
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("BrowserLoginDialog", () => {
  it("opens the session in the browser, asks every 2 s and closes once signed in", async () => {
    await startSignIn();
    expect(bridge.callsOf("plugin:shell|open")).toEqual([{ path: "https://example.com/auth/s1" }]);
    expect(screen.getByTestId("login-waiting").textContent).toBe("Waiting for confirmation in browser...");
    expect(polls()).toBe(0);
    statuses = ["pending", "pending", "confirmed"];
    await tick();
    await tick();
    expect(polls()).toBe(2);
    expect(isOpen()).toBe(true);
    await tick();
    await flush();
    expect(authStore.getState().token).toBe("tok");
    expect(isOpen()).toBe(false);
    await tick(LOGIN_POLL_MS * 3);
    expect(polls()).toBe(3);
  });

  it("stops at an expired session and says so, in the current language", async () => {
    await startSignIn();
    statuses = ["expired"];
    await tick();
    await flush();
    expect(screen.getByTestId("login-error").textContent).toBe("Session expired. Please try again.");
    expect(screen.getByTestId("login-start")).toBeTruthy();
    act(() => settingsStore.setState({ language: "ru" }));
    expect(screen.getByTestId("login-error").textContent).toBe("Сессия истекла. Попробуйте снова.");
    await tick(LOGIN_POLL_MS * 3);
    expect(polls()).toBe(1);
  });

  it("shows the service's failure when no session could be opened", async () => {
    bridge.on("api_app_auth_init", () => envelope(null, "error", "Too many attempts"));
    await startSignIn();
    expect(screen.getByTestId("login-error").textContent).toBe("Too many attempts");
    expect(screen.getByTestId("login-start")).toBeTruthy();
    expect(bridge.callsOf("plugin:shell|open")).toEqual([]);
  });

  it("keeps asking when the browser cannot be opened, and offers to open it again", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.on("plugin:shell|open", () => {
      throw "failed to open: no browser";
    });
    await startSignIn();
    expect(console.error).toHaveBeenCalledWith("Failed to open browser:", "failed to open: no browser");
    await tick();
    expect(polls()).toBe(1);
    fireEvent.click(screen.getByTestId("login-open-again"));
    expect(bridge.callsOf("plugin:shell|open")).toHaveLength(2);
  });

  it("a confirmation without a token stops asking but leaves the dialog waiting", async () => {
    bridge.on("api_app_auth_status", () => envelope({ status: "confirmed" }));
    await startSignIn();
    await tick();
    await tick(LOGIN_POLL_MS * 2);
    expect(polls()).toBe(1);
    expect(isOpen()).toBe(true);
    expect(screen.getByTestId("login-waiting")).toBeTruthy();
  });

  it("cancel stops asking at once and the dialog comes back idle without an error", async () => {
    await startSignIn();
    fireEvent.click(screen.getByTestId("login-cancel"));
    expect(isOpen()).toBe(false);
    await tick(LOGIN_POLL_MS * 3);
    expect(polls()).toBe(0);
    expect(authStore.getState().appAuthUrl).toBeNull();
    fireEvent.click(screen.getByTestId("reopen"));
    expect(screen.getByTestId("login-start")).toBeTruthy();
    expect(screen.queryByTestId("login-error")).toBeNull();
  });

  it("asks one question at a time: a slow answer holds the next until it is in", async () => {
    const answers: Array<(v: string) => void> = [];
    bridge.on("api_app_auth_status", () => new Promise<string>((resolve) => answers.push(resolve)));
    await startSignIn();
    await tick();
    expect(polls()).toBe(1);
    await tick(LOGIN_POLL_MS * 5);
    expect(polls()).toBe(1);
    // Answered late: the next question follows at once, the one after 2 s later.
    answers[0](envelope({ status: "pending" }));
    await flush();
    await tick(0);
    expect(polls()).toBe(2);
    answers[1](envelope({ status: "pending" }));
    await flush();
    await tick(LOGIN_POLL_MS - 1);
    expect(polls()).toBe(2);
    await tick(1);
    expect(polls()).toBe(3);
  });

  it("a late answer about a cancelled session shows nothing over the new one", async () => {
    const answers: Array<(v: string) => void> = [];
    let session = 0;
    bridge.on("api_app_auth_init", () => {
      session++;
      return envelope({ session_id: `s${session}`, auth_url: `https://example.com/auth/s${session}` });
    });
    bridge.on("api_app_auth_status", (args) =>
      (args as { sessionId: string }).sessionId === "s1"
        ? new Promise<string>((resolve) => answers.push(resolve))
        : envelope({ status: "pending" }),
    );
    await startSignIn();
    await tick();
    expect(polls()).toBe(1);
    fireEvent.click(screen.getByTestId("login-cancel"));
    await tick(300);
    fireEvent.click(screen.getByTestId("reopen"));
    fireEvent.click(screen.getByTestId("login-start"));
    await flush();
    await tick();
    expect(bridge.callsOf("api_app_auth_status").at(-1)).toEqual({ sessionId: "s2" });
    answers[0](envelope({ status: "expired" }));
    await flush();
    expect(screen.queryByTestId("login-error")).toBeNull();
    expect(screen.getByTestId("login-waiting")).toBeTruthy();
    await tick();
    expect(bridge.callsOf("api_app_auth_status").at(-1)).toEqual({ sessionId: "s2" });
  });

  it("shows the address with a copy button when no browser opens", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    bridge.on("plugin:shell|open", () => {
      throw "failed to open: Operation not supported";
    });
    await startSignIn();
    await flush();
    expect(screen.getByTestId("login-address-url").textContent).toBe("https://example.com/auth/s1");
    fireEvent.click(screen.getByTestId("login-address-copy"));
    await flush();
    expect(writeText).toHaveBeenCalledWith("https://example.com/auth/s1");
    expect(screen.getByTestId("login-address-copy").textContent).toBe("Copied!");
  });

  it("closes at once when a token is already there", async () => {
    authStore.setState({ token: "elsewhere" });
    render(<Harness />);
    await flush();
    expect(isOpen()).toBe(false);
  });
});
