// The front end's one wrapper over the back end's service commands. Each
// command answers the service's response body as text; here it is read as
// the service's envelope and turned into the data a caller wants, or thrown.
import { invoke } from "../bridge/ipc";
import type { CommandAnswer, CommandName, CommandParams } from "../bridge/commands";
import { log } from "../engine/log";
import { isRecord } from "../engine/stores/persisted";

/** What every service answer is, once parsed. */
export interface ApiEnvelope<T = unknown> {
  status?: string;
  data?: T;
  message?: string;
}

/** The account's user record, with the service's own field names. */
export interface AuthUser {
  id: number | string;
  email: string;
  created_at: string;
  subscription_plan?: string | null;
  subscription_expires?: string | null;
  referral_code?: string | null;
  referral_bonus_days?: number | null;
  telegram_connected?: boolean | null;
}

/** The account's own subscription. */
export interface SubscriptionInfo {
  days_remaining: number;
  expires_at: string | number | null;
  is_active: boolean;
  subscription_key: string;
  subscription_url: string;
  plan: string;
}

export interface AppAuthInit {
  session_id: string;
  auth_url: string;
}

export interface AppAuthStatus {
  status: string;
  token?: string;
  user?: AuthUser;
}

/** A plan's period as the plans dialog names it: "1d" is a day, any other text a number of months. */
export type PlanPeriod = string;

export const NOT_AUTHENTICATED = "Not authenticated";
export const REQUEST_FAILED = "Request failed";

/**
 * A service command that failed. `message` is what the user reads: the
 * service's own reason when its answer gave one, else the command's failure
 * text; `detail` is the technical text (address, status) and `status` the
 * HTTP status of a refusal, null when the service never answered.
 */
export class ServiceError extends Error {
  constructor(
    message: string,
    readonly detail: string,
    readonly status: number | null,
  ) {
    super(message);
    this.name = "ServiceError";
  }
}

const REFUSED_STATUS = /: status code (\d{3})\b/;

/**
 * A command's rejection as a ServiceError. The back end puts the service's
 * reason, when there is one, on the lines before the technical text, which
 * is always the last line.
 */
export function serviceFailure(rejection: unknown): ServiceError {
  if (rejection instanceof ServiceError) return rejection;
  const raw = rejection instanceof Error ? rejection.message : String(rejection);
  const cut = raw.lastIndexOf("\n");
  const detail = cut >= 0 ? raw.slice(cut + 1) : raw;
  const reason = cut >= 0 ? raw.slice(0, cut).trim() : "";
  const status = REFUSED_STATUS.exec(detail);
  return new ServiceError(reason || detail, detail, status ? Number(status[1]) : null);
}

/** The service turned the account token down: the sign-in no longer counts. */
export function tokenRefused(e: unknown): boolean {
  return e instanceof ServiceError && (e.status === 401 || e.status === 403);
}

/** The service itself answered "no" (a 4xx), as opposed to failing to answer (5xx, network, a broken body). */
export function serviceRefused(e: unknown): boolean {
  return e instanceof ServiceError && e.status !== null && e.status >= 400 && e.status < 500;
}

/** Calls a service command; a rejection becomes a ServiceError, and a service's reason leaves its technical text in the log. */
async function call<C extends CommandName>(cmd: C, ...params: CommandParams<C>): Promise<CommandAnswer<C>> {
  try {
    return await invoke(cmd, ...params);
  } catch (e) {
    const failure = serviceFailure(e);
    if (failure.message !== failure.detail) log("warning", `${cmd}: ${failure.detail}`);
    throw failure;
  }
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const nullIfEmpty = (v: string | null | undefined): string | null => (v ? v : null);

function failure(message: unknown): Error {
  return new Error(text(message) || REQUEST_FAILED);
}

function parse(answer: string): Record<string, unknown> {
  const value: unknown = JSON.parse(answer);
  // A JSON value that is not an object has none of the envelope's members.
  return isRecord(value) ? value : {};
}

export function toAuthUser(raw: unknown): AuthUser {
  const u = isRecord(raw) ? raw : {};
  return {
    id: u.id as AuthUser["id"],
    email: u.email as string,
    created_at: text(u.created_at),
    subscription_plan: u.subscription_plan as AuthUser["subscription_plan"],
    subscription_expires: u.subscription_expires as AuthUser["subscription_expires"],
    referral_code: u.referral_code as AuthUser["referral_code"],
    referral_bonus_days: u.referral_bonus_days as AuthUser["referral_bonus_days"],
    telegram_connected: u.telegram_connected as AuthUser["telegram_connected"],
  };
}

export function toSubscriptionInfo(raw: unknown): SubscriptionInfo {
  const s = isRecord(raw) ? raw : {};
  return {
    days_remaining: s.days_left as number,
    expires_at: s.expires as SubscriptionInfo["expires_at"],
    is_active: s.is_active as boolean,
    subscription_key: s.key as string,
    subscription_url: s.key as string,
    plan: s.plan as string,
  };
}

function periodArgs(period: PlanPeriod): { months: number | null; days: number | null } {
  return period === "1d" ? { months: null, days: 1 } : { months: Number(period), days: null };
}

export class ApiClient {
  private token: string | null = null;

  setToken(token: string | null): void {
    this.token = token;
  }

  getToken(): string | null {
    return this.token;
  }

  /** The envelope's data; a failed envelope, or one without usable data, throws its message. */
  unwrap<T = unknown>(answer: string): T {
    const env = parse(answer);
    if (env.status === "error" || !env.data) throw failure(env.message);
    return env.data as T;
  }

  /** The envelope's message, for commands whose answer is only a confirmation. */
  unwrapMessage(answer: string): string | undefined {
    const env = parse(answer);
    if (env.status === "error") throw failure(env.message);
    return env.message as string | undefined;
  }

  private authToken(): string {
    if (!this.token) throw new Error(NOT_AUTHENTICATED);
    return this.token;
  }

  async getMe(): Promise<AuthUser> {
    const token = this.authToken();
    return toAuthUser(this.unwrap(await call("api_get_me", { token })));
  }

  async getSubscription(): Promise<SubscriptionInfo> {
    const token = this.authToken();
    return toSubscriptionInfo(this.unwrap(await call("api_get_subscription", { token })));
  }

  async activateTrial(): Promise<{ key?: string; expires?: string }> {
    const token = this.authToken();
    return this.unwrap(await call("api_activate_trial", { token }));
  }

  async getMagicLink(): Promise<{ url?: string }> {
    const token = this.authToken();
    return this.unwrap(await call("api_get_magic_link", { token }));
  }

  async initAppAuth(deviceInfo?: string | null): Promise<AppAuthInit> {
    return this.unwrap(await call("api_app_auth_init", { deviceInfo: nullIfEmpty(deviceInfo) }));
  }

  async checkAppAuthStatus(sessionId: string): Promise<AppAuthStatus> {
    return this.unwrap(await call("api_app_auth_status", { sessionId }));
  }

  async getPlans(): Promise<unknown> {
    return this.unwrap(await call("api_get_plans"));
  }

  /** The address of the payment page. */
  async createPayment(plan: string, period: PlanPeriod, promoCode?: string | null, recurrent = false): Promise<string> {
    const token = this.authToken();
    const answer = parse(
      await call("api_create_payment", {
        token,
        plan,
        ...periodArgs(period),
        promoCode: nullIfEmpty(promoCode),
        recurrent,
      }),
    );
    // The payment side answers in more than one shape; its status says nothing reliable.
    const body = answer.data === null || answer.data === undefined ? answer : answer.data;
    const url = isRecord(body) ? text(body.payment_url) : "";
    if (url) return url;
    throw failure(text(answer.message) || text(answer.msg) || text(answer.error));
  }

  async validatePromo(
    code: string,
    plan: string,
    period: PlanPeriod,
  ): Promise<Record<string, unknown> & { valid: true }> {
    const token = this.authToken();
    const data = this.unwrap<Record<string, unknown>>(
      await call("api_validate_promo", { token, code, plan, ...periodArgs(period) }),
    );
    return { ...data, valid: true };
  }

  async sendFeedback(
    message: string,
    subject?: string | null,
    email?: string | null,
    filePath?: string | null,
  ): Promise<unknown> {
    return this.unwrap(
      await call("api_send_feedback", {
        message,
        subject: nullIfEmpty(subject),
        email: nullIfEmpty(email),
        filePath: nullIfEmpty(filePath),
        token: this.token || null,
      }),
    );
  }

  async registerFcmToken(fcmToken: string): Promise<unknown> {
    const token = this.authToken();
    return this.unwrap(await call("api_register_fcm_token", { token, fcmToken }));
  }

  async getAutoRenewStatus(): Promise<Record<string, unknown>> {
    const token = this.authToken();
    return this.unwrap(await call("api_auto_renew_status", { token }));
  }

  async setAutoRenew(enable: boolean, months?: number | null): Promise<string | undefined> {
    const token = this.authToken();
    return this.unwrapMessage(await call("api_auto_renew_set", { token, enable, months: months ?? null }));
  }

  async unlinkCard(): Promise<string | undefined> {
    const token = this.authToken();
    return this.unwrapMessage(await call("api_unlink_card", { token }));
  }

  /** The newest notification, or null when there is none. */
  async getLatestNotification(): Promise<unknown> {
    const token = this.authToken();
    const env = parse(await call("api_notifications_latest", { token }));
    if (env.status === "error") throw failure(env.message);
    return env.data ?? null;
  }
}

export const apiClient = new ApiClient();
