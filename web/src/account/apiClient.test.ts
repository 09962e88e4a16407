import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../bridge/ipc", () => import("../test/bridge"));

import { bridge } from "../test/bridge";
import { logsStore } from "../engine/stores/logsStore";
import { ApiClient, serviceFailure, ServiceError, tokenRefused, toAuthUser, toSubscriptionInfo } from "./apiClient";

const env = (v: unknown) => JSON.stringify(v);

let client: ApiClient;
beforeEach(() => {
  bridge.reset();
  client = new ApiClient();
  client.setToken("tok");
});

describe("envelopes", () => {
  it.each([
    ["data 0", { status: "success", data: 0, message: "" }, "Request failed"],
    ["data false", { data: false }, "Request failed"],
    ["data empty text", { data: "", message: "nothing here" }, "nothing here"],
    ["data null", { status: "ok", data: null }, "Request failed"],
    ["no data", { status: "success", message: "gone" }, "gone"],
    ["status error with data", { status: "error", data: { x: 1 }, message: "Denied" }, "Denied"],
    ["status error, message not text", { status: "error", data: 1, message: 402 }, "Request failed"],
    ["a JSON value that is no object", [1, 2], "Request failed"],
  ])("unwrap throws on %s", (_name, answer, message) => {
    expect(() => client.unwrap(env(answer))).toThrow(new Error(message));
  });

  it.each([
    [{ data: { a: 1 } }, { a: 1 }],
    [{ status: "pending", data: "x" }, "x"],
    [{ status: "success", data: [0] }, [0]],
  ])("unwrap answers the data of %j: status other than error is not examined", (answer, data) => {
    expect(client.unwrap(env(answer))).toEqual(data);
  });

  it("lets a parse failure through as the parser's own error", () => {
    expect(() => client.unwrap("<html>")).toThrow(SyntaxError);
    expect(() => client.unwrapMessage("")).toThrow(SyntaxError);
  });

  it("unwrapMessage answers the message, missing or not, and throws only on status error", () => {
    expect(client.unwrapMessage(env({ status: "success", message: "Saved" }))).toBe("Saved");
    expect(client.unwrapMessage(env({ data: null }))).toBeUndefined();
    expect(() => client.unwrapMessage(env({ status: "error", message: "" }))).toThrow("Request failed");
  });

  it("passes a rejected command on as a ServiceError with the failure text", async () => {
    const text = "Failed to get user info: http://127.0.0.1:1/api/v1/account/me: Connection refused";
    bridge.on("api_get_me", () => {
      throw text;
    });
    await expect(client.getMe()).rejects.toMatchObject({ name: "ServiceError", message: text, detail: text, status: null });
  });

  it("shows the service's reason and keeps the technical text, with its status, for the log", async () => {
    const technical = "Failed to activate trial: http://127.0.0.1:18600/api/v1/subscription/trial: status code 400";
    bridge.on("api_activate_trial", () => {
      throw `The trial has already been used\n${technical}`;
    });
    await expect(client.activateTrial()).rejects.toMatchObject({
      message: "The trial has already been used",
      detail: technical,
      status: 400,
    });
    expect(logsStore.getState().logs.map((l) => [l.level, l.message])).toContainEqual([
      "warning",
      `api_activate_trial: ${technical}`,
    ]);
  });
});

describe("serviceFailure", () => {
  it.each([
    ["a transport failure", "Failed: http://h/x: Could not resolve host: h", "Failed: http://h/x: Could not resolve host: h", null],
    ["a refusal without a reason", "Failed: http://h/x: status code 503", "Failed: http://h/x: status code 503", 503],
    [
      "a redirected refusal",
      "Failed: http://h/b: status code 401 (redirected from http://h/a)",
      "Failed: http://h/b: status code 401 (redirected from http://h/a)",
      401,
    ],
    ["a reason of two lines", "Пробный период\nуже использован\nFailed: http://h/x: status code 403", "Пробный период\nуже использован", 403],
    ["a reason that names a status itself", "status code 500 is ours\nFailed: http://h/x: status code 409", "status code 500 is ours", 409],
  ])("reads %s", (_, raw, message, status) => {
    const e = serviceFailure(raw);
    expect(e).toBeInstanceOf(ServiceError);
    expect([e.message, e.status]).toEqual([message, status]);
    expect(tokenRefused(e)).toBe(status === 401 || status === 403);
  });
});

describe("the token", () => {
  const needToken: Array<[string, (c: ApiClient) => Promise<unknown>]> = [
    ["getMe", (c) => c.getMe()],
    ["getSubscription", (c) => c.getSubscription()],
    ["activateTrial", (c) => c.activateTrial()],
    ["getMagicLink", (c) => c.getMagicLink()],
    ["createPayment", (c) => c.createPayment("basic", "1")],
    ["validatePromo", (c) => c.validatePromo("X", "basic", "1")],
    ["registerFcmToken", (c) => c.registerFcmToken("f")],
    ["getAutoRenewStatus", (c) => c.getAutoRenewStatus()],
    ["setAutoRenew", (c) => c.setAutoRenew(true, 1)],
    ["unlinkCard", (c) => c.unlinkCard()],
    ["getLatestNotification", (c) => c.getLatestNotification()],
  ];

  it.each(needToken)("%s without a token throws Not authenticated and calls nothing", async (_name, call) => {
    for (const token of [null, ""]) {
      client.setToken(token);
      await expect(call(client)).rejects.toThrow(new Error("Not authenticated"));
    }
    expect(bridge.calls).toEqual([]);
  });

  it("is sent as the token argument, the latest one set", async () => {
    bridge.on("api_get_me", () => env({ data: { id: 1, email: "a@b" } }));
    client.setToken("first");
    client.setToken("second");
    await client.getMe();
    expect(bridge.callsOf("api_get_me")).toEqual([{ token: "second" }]);
  });
});

describe("arguments", () => {
  beforeEach(() =>
    bridge.answerOthers(() =>
      env({ status: "success", data: { ok: true, payment_url: "https://pay/1" }, message: "m" }),
    ),
  );

  it.each([
    ["initAppAuth without device text", (c: ApiClient) => c.initAppAuth(), "api_app_auth_init", { deviceInfo: null }],
    ["initAppAuth with an empty one", (c: ApiClient) => c.initAppAuth(""), "api_app_auth_init", { deviceInfo: null }],
    ["checkAppAuthStatus", (c: ApiClient) => c.checkAppAuthStatus("s1"), "api_app_auth_status", { sessionId: "s1" }],
    ["getPlans", (c: ApiClient) => c.getPlans(), "api_get_plans", {}],
    [
      "createPayment for a day",
      (c: ApiClient) => c.createPayment("basic", "1d", "", false),
      "api_create_payment",
      { token: "tok", plan: "basic", months: null, days: 1, promoCode: null, recurrent: false },
    ],
    [
      "createPayment for 12 months with a code",
      (c: ApiClient) => c.createPayment("premium", "12", "WELCOME20", true),
      "api_create_payment",
      { token: "tok", plan: "premium", months: 12, days: null, promoCode: "WELCOME20", recurrent: true },
    ],
    [
      "createPayment with recurrent left out",
      (c: ApiClient) => c.createPayment("basic", "3"),
      "api_create_payment",
      { token: "tok", plan: "basic", months: 3, days: null, promoCode: null, recurrent: false },
    ],
    [
      "validatePromo",
      (c: ApiClient) => c.validatePromo("CODE", "basic", "1d"),
      "api_validate_promo",
      { token: "tok", code: "CODE", plan: "basic", months: null, days: 1 },
    ],
    [
      "sendFeedback with empty optional texts",
      (c: ApiClient) => c.sendFeedback("hi", "", undefined, ""),
      "api_send_feedback",
      { message: "hi", subject: null, email: null, filePath: null, token: "tok" },
    ],
    [
      "registerFcmToken",
      (c: ApiClient) => c.registerFcmToken("fcm"),
      "api_register_fcm_token",
      { token: "tok", fcmToken: "fcm" },
    ],
    [
      "setAutoRenew with 0 months",
      (c: ApiClient) => c.setAutoRenew(true, 0),
      "api_auto_renew_set",
      { token: "tok", enable: true, months: 0 },
    ],
    [
      "setAutoRenew without months",
      (c: ApiClient) => c.setAutoRenew(false),
      "api_auto_renew_set",
      { token: "tok", enable: false, months: null },
    ],
    ["unlinkCard", (c: ApiClient) => c.unlinkCard(), "api_unlink_card", { token: "tok" }],
  ])("%s", async (_name, call, cmd, args) => {
    await call(client);
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it("sendFeedback signed out sends the token as null", async () => {
    client.setToken(null);
    await client.sendFeedback("hi", "subject", "me@example.org", "/tmp/f.txt");
    expect(bridge.callsOf("api_send_feedback")).toEqual([
      { message: "hi", subject: "subject", email: "me@example.org", filePath: "/tmp/f.txt", token: null },
    ]);
  });
});

describe("answers", () => {
  it.each([
    ["inside data", { status: "success", data: { payment_url: "https://pay/a" } }, "https://pay/a"],
    ["at the top level", { payment_url: "https://pay/b" }, "https://pay/b"],
    ["with status error", { status: "error", data: null, payment_url: "https://pay/c" }, "https://pay/c"],
  ])("createPayment finds the address %s", async (_name, answer, url) => {
    bridge.on("api_create_payment", () => env(answer));
    await expect(client.createPayment("basic", "1")).resolves.toBe(url);
  });

  it.each([
    [{ status: "error", message: "Card declined" }, "Card declined"],
    [{ status: "error", message: "", msg: "Plan unknown" }, "Plan unknown"],
    [{ status: "error", message: "", error: "Bad promo" }, "Bad promo"],
    [{ data: { payment_url: "" } }, "Request failed"],
  ])("createPayment without an address throws the first message of %j", async (answer, message) => {
    bridge.on("api_create_payment", () => env(answer));
    await expect(client.createPayment("basic", "1")).rejects.toThrow(new Error(message));
  });

  it("validatePromo always marks its result valid", async () => {
    bridge.on("api_validate_promo", () => env({ data: { final_price: 240, valid: false } }));
    await expect(client.validatePromo("W", "basic", "1")).resolves.toEqual({ final_price: 240, valid: true });
  });

  it.each([
    [{ status: "success", data: null }, null],
    [{ status: "success" }, null],
    [{ data: { id: 7, title: "Hi" } }, { id: 7, title: "Hi" }],
  ])("getLatestNotification answers %j as %j", async (answer, expected) => {
    bridge.on("api_notifications_latest", () => env(answer));
    await expect(client.getLatestNotification()).resolves.toEqual(expected);
  });

  it("getLatestNotification throws on status error", async () => {
    bridge.on("api_notifications_latest", () => env({ status: "error", message: "Unauthorized" }));
    await expect(client.getLatestNotification()).rejects.toThrow("Unauthorized");
  });

  it("makes the account's records from the service's objects", async () => {
    bridge.on("api_get_me", () =>
      env({
        data: {
          id: 5,
          email: "a@b.c",
          created_at: "",
          subscription_plan: "basic",
          subscription_expires: null,
          referral_code: "R1",
          referral_bonus_days: 3,
          telegram_connected: false,
          password_hash: "never copied",
        },
      }),
    );
    bridge.on("api_get_subscription", () =>
      env({ data: { days_left: 12, expires: "2031-01-01", is_active: true, key: "https://s/k", plan: "premium" } }),
    );
    expect(await client.getMe()).toEqual({
      id: 5,
      email: "a@b.c",
      created_at: "",
      subscription_plan: "basic",
      subscription_expires: null,
      referral_code: "R1",
      referral_bonus_days: 3,
      telegram_connected: false,
    });
    expect(await client.getSubscription()).toEqual({
      days_remaining: 12,
      expires_at: "2031-01-01",
      is_active: true,
      subscription_key: "https://s/k",
      subscription_url: "https://s/k",
      plan: "premium",
    });
    expect(toAuthUser({ id: 1, email: "x" }).created_at).toBe("");
    expect(toSubscriptionInfo(null).subscription_url).toBeUndefined();
  });
});
