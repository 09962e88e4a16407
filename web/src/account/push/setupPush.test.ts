// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../bridge/ipc", () => import("../../test/bridge"));

import { bridge } from "../../test/bridge";
import { logsStore } from "../../engine/stores/logsStore";
import { settingsStore } from "../../engine/stores/settingsStore";
import { apiClient } from "../apiClient";
import { setPushSdkLoader, setupPush, type PushMessage, type PushSdk } from "./setupPush";

const TOKEN = "fcm-token-abcdefghijklmnopqrstuvwxyz";
const logLines = () => logsStore.getState().logs.map((l) => `${l.level} ${l.message}`);

class FakeNotification {
  static permission: NotificationPermission = "granted";
  static answer: NotificationPermission = "granted";
  static shown: Array<[string, NotificationOptions | undefined]> = [];
  static requestPermission = async () => (FakeNotification.permission = FakeNotification.answer);
  constructor(title: string, options?: NotificationOptions) {
    FakeNotification.shown.push([title, options]);
  }
}

let sdk: PushSdk & { handlers: Array<(m: PushMessage) => void>; stopped: number; made: number };
let register: ReturnType<typeof vi.fn>;

beforeEach(() => {
  bridge.reset();
  bridge.on("api_register_fcm_token", () => JSON.stringify({ status: "success", data: { ok: true } }));
  logsStore.getState().clearLogs();
  settingsStore.setState({ logLevel: "warning" });
  apiClient.setToken("account-token");
  Object.assign(FakeNotification, { permission: "granted", answer: "granted", shown: [] });
  vi.stubGlobal("Notification", FakeNotification);
  register = vi.fn(async () => ({ scope: "/" }) as unknown as ServiceWorkerRegistration);
  Object.defineProperty(navigator, "serviceWorker", { value: { register }, configurable: true });
  sdk = {
    handlers: [],
    stopped: 0,
    made: 0,
    isSupported: async () => true,
    createMessaging: () => ({ messaging: ++sdk.made }),
    getToken: async () => TOKEN,
    onMessage: (_m, handler) => {
      sdk.handlers.push(handler);
      return () => void sdk.stopped++;
    },
  };
  setPushSdkLoader(async () => sdk);
});

afterEach(() => {
  vi.unstubAllGlobals();
  Reflect.deleteProperty(navigator, "serviceWorker");
});

describe("setupPush", () => {
  it("registers the worker and the token, and shows pushes that arrive in front", async () => {
    await setupPush();
    expect(register).toHaveBeenCalledWith("/firebase-messaging-sw.js", { scope: "/" });
    expect(bridge.callsOf("api_register_fcm_token")).toEqual([{ token: "account-token", fcmToken: TOKEN }]);
    expect(logLines()).toEqual([
      "info [FCM] service worker registered",
      "info [FCM] token registered (fcm-token…)",
      "info [FCM] token sent to backend",
    ]);
    expect(logLines().join("\n")).not.toContain(TOKEN);

    sdk.handlers[0]({ notification: { title: "Sale", body: "20 % off" } });
    sdk.handlers[0]({});
    expect(FakeNotification.shown).toEqual([
      ["Sale", { body: "20 % off", icon: "/logo.png" }],
      ["Nimbolane", { body: "", icon: "/logo.png" }],
    ]);
    expect(logLines().slice(-2)).toEqual([
      "info [FCM] foreground push: Sale — 20 % off",
      "info [FCM] foreground push: Nimbolane",
    ]);
  });

  it("logs only the token's prefix at the debug level too", async () => {
    settingsStore.setState({ logLevel: "debug" });
    await setupPush();
    expect(logLines()).toContain("info [FCM] token registered (fcm-token…)");
    expect(logLines().join("\n")).not.toContain(TOKEN);
  });

  it("run again reuses the SDK's objects and keeps one foreground handler", async () => {
    await setupPush();
    await setupPush();
    expect(sdk.made).toBe(1);
    expect(sdk.handlers).toHaveLength(2);
    expect(sdk.stopped).toBe(1);
  });

  it.each([
    ["the SDK says no", () => (sdk.isSupported = async () => false), "warning [FCM] not supported in this webview"],
    [
      "the support test throws",
      () => (sdk.isSupported = async () => Promise.reject(new Error("indexedDB"))),
      "warning [FCM] not supported in this webview",
    ],
    [
      "no notification interface",
      () => vi.stubGlobal("Notification", undefined),
      "warning [FCM] Notification API unavailable",
    ],
    [
      "no service workers",
      () => Reflect.deleteProperty(navigator, "serviceWorker"),
      "warning [FCM] service workers unavailable",
    ],
    [
      "the worker cannot be registered",
      () => register.mockRejectedValue(new TypeError("scheme app is not supported")),
      "error [FCM] SW register failed: scheme app is not supported",
    ],
    [
      "the SDK cannot start",
      () =>
        (sdk.createMessaging = () => {
          throw new Error("Missing App configuration value: projectId");
        }),
      "error [FCM] init failed: Missing App configuration value: projectId",
    ],
    [
      "no token without a network",
      () => (sdk.getToken = async () => Promise.reject(new Error("Failed to fetch"))),
      "error [FCM] getToken failed: Failed to fetch",
    ],
    ["an empty token", () => (sdk.getToken = async () => ""), "warning [FCM] getToken returned empty"],
    [
      "the SDK cannot even load",
      () => setPushSdkLoader(async () => Promise.reject(new Error("chunk missing"))),
      "error [FCM] init unexpected error: chunk missing",
    ],
  ])("%s: stops there with one line, no token sent, no handler", async (_name, arrange, line) => {
    arrange();
    await expect(setupPush()).resolves.toBeUndefined();
    expect(logLines().at(-1)).toBe(line);
    expect(bridge.callsOf("api_register_fcm_token")).toEqual([]);
    expect(sdk.handlers).toEqual([]);
  });

  it.each([
    ["denied", "denied", 0],
    ["undecided and then refused", "default", 1],
  ] as const)("with the permission %s stops after the permission step", async (_name, permission, asks) => {
    FakeNotification.permission = permission;
    FakeNotification.answer = "denied";
    const ask = vi.spyOn(FakeNotification, "requestPermission");
    let tokenAsked = false;
    sdk.getToken = async () => ((tokenAsked = true), TOKEN);
    await setupPush();
    expect(ask).toHaveBeenCalledTimes(asks);
    expect(logLines().at(-1)).toBe("warning [FCM] permission denied — no push tokens will be issued");
    expect(tokenAsked).toBe(false);
    expect(sdk.handlers).toEqual([]);
  });

  it("a failed registration with the service still installs the handler", async () => {
    bridge.on("api_register_fcm_token", () => Promise.reject("Failed to register FCM token: status code 500"));
    await setupPush();
    expect(logLines()).toContain(
      "warning [FCM] backend registration failed: Failed to register FCM token: status code 500",
    );
    expect(sdk.handlers).toHaveLength(1);
  });
});
