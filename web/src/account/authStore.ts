// The signed-in account: its token, user record and own subscription, kept
// in local storage. Whether the user is signed in is whether a token is set.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { analytics, identifyUser, resetAnalyticsUser } from "../engine/analytics";
import { errorText } from "../engine/log";
import { isRecord, pageStorage } from "../engine/stores/persisted";
import { serversStore } from "../engine/stores/serversStore";
import {
  apiClient,
  ServiceError,
  tokenRefused,
  type AppAuthInit,
  type AuthUser,
  type SubscriptionInfo,
} from "./apiClient";

export const AUTH_STORAGE_KEY = "nimbolane-auth";

/** What checkAppAuth answers for a session the store no longer holds: nothing was changed. */
export const STALE_SESSION = "stale";

/** First wait before an account that could not be refreshed is asked again; each failure doubles it, up to the cap. */
export const REFRESH_RETRY_MS = 30_000;
export const REFRESH_RETRY_MAX_MS = 10 * 60_000;

/**
 * The service failed to answer (a 5xx, no network, a body that is not JSON)
 * rather than answering "no": what the account holds stays as it is.
 */
function noAnswer(e: unknown): boolean {
  if (e instanceof SyntaxError) return true;
  return e instanceof ServiceError && (e.status === null || e.status >= 500);
}

export interface AuthState {
  token: string | null;
  user: AuthUser | null;
  subscription: SubscriptionInfo | null;
  isLoading: boolean;
  error: string | null;
  appAuthSessionId: string | null;
  appAuthUrl: string | null;
  /** Why the account could not be refreshed just now (kept as it was, asked again later); null when it was. */
  refreshFailure: string | null;

  /** Opens a browser sign-in session; its data, or null with `error` set. */
  initAppAuth: () => Promise<AppAuthInit | null>;
  /**
   * Asks for the session's state and signs in once it is confirmed; the
   * state's name ("expired" on any failure), or STALE_SESSION when the
   * session was ended or replaced while the question was out.
   */
  checkAppAuth: () => Promise<string>;
  clearAppAuth: () => void;
  logout: () => void;
  fetchUser: () => Promise<void>;
  fetchSubscription: () => Promise<void>;
  clearError: () => void;
}

type Persisted = Pick<AuthState, "token" | "user" | "subscription">;

function restored(persisted: unknown, current: AuthState): AuthState {
  if (!isRecord(persisted)) return current;
  const token = typeof persisted.token === "string" && persisted.token ? persisted.token : null;
  // Without a token the stored records belong to nobody.
  if (!token) return current;
  return {
    ...current,
    token,
    user: isRecord(persisted.user) ? (persisted.user as unknown as AuthUser) : null,
    subscription: isRecord(persisted.subscription) ? (persisted.subscription as unknown as SubscriptionInfo) : null,
  };
}

type SetState = (partial: Partial<AuthState>) => void;

/**
 * Asks again, later and less often each time, for the parts of the account
 * that could not be refreshed; `refreshFailure` says so meanwhile.
 */
function createRefreshRetry() {
  const failed = new Map<"user" | "subscription", string>();
  let timer: ReturnType<typeof setTimeout> | null = null;
  let wait = REFRESH_RETRY_MS;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const shown = (set: SetState) => set({ refreshFailure: failed.values().next().value ?? null });
  return {
    cancel() {
      cancel();
      failed.clear();
      wait = REFRESH_RETRY_MS;
    },
    succeeded(part: "user" | "subscription", set: SetState) {
      if (!failed.delete(part)) return;
      shown(set);
      if (failed.size === 0) {
        cancel();
        wait = REFRESH_RETRY_MS;
      }
    },
    failed(part: "user" | "subscription", why: string, set: SetState, get: () => AuthState) {
      failed.set(part, why);
      shown(set);
      if (timer !== null) return;
      const token = get().token;
      timer = setTimeout(() => {
        timer = null;
        if (get().token !== token) return;
        const parts = [...failed.keys()];
        wait = Math.min(wait * 2, REFRESH_RETRY_MAX_MS);
        void (async () => {
          if (parts.includes("user")) await get().fetchUser();
          if (parts.includes("subscription")) await get().fetchSubscription();
        })();
      }, wait);
    },
  };
}

const retry = createRefreshRetry();

export const authStore = create<AuthState>()(
  persist(
    (set, get) => ({
      token: null,
      user: null,
      subscription: null,
      isLoading: false,
      error: null,
      appAuthSessionId: null,
      appAuthUrl: null,
      refreshFailure: null,

      initAppAuth: async () => {
        set({ isLoading: true, error: null });
        try {
          const data = await apiClient.initAppAuth(null);
          set({ appAuthSessionId: data.session_id, appAuthUrl: data.auth_url, isLoading: false });
          return data;
        } catch (e) {
          set({ error: errorText(e), isLoading: false });
          return null;
        }
      },

      checkAppAuth: async () => {
        const sessionId = get().appAuthSessionId;
        if (!sessionId) return "expired";
        let data;
        try {
          data = await apiClient.checkAppAuthStatus(sessionId);
        } catch {
          return get().appAuthSessionId === sessionId ? "expired" : STALE_SESSION;
        }
        // The answer about a session that was cancelled or replaced meanwhile
        // belongs to nobody: it neither signs in nor ends the new attempt.
        if (get().appAuthSessionId !== sessionId) return STALE_SESSION;
        const status = typeof data.status === "string" ? data.status : String(data.status);
        if (status === "confirmed" && typeof data.token === "string" && data.token && isRecord(data.user)) {
          const user = data.user;
          // Whatever was still to be asked again belonged to the account before.
          retry.cancel();
          apiClient.setToken(data.token);
          set({ token: data.token, user, appAuthSessionId: null, appAuthUrl: null, refreshFailure: null });
          identifyUser(String(user.id), user.email, { subscription_plan: user.subscription_plan });
          analytics.userLoggedIn();
          void get().fetchSubscription();
        }
        return status;
      },

      clearAppAuth: () => set({ appAuthSessionId: null, appAuthUrl: null }),

      logout: () => {
        retry.cancel();
        apiClient.setToken(null);
        analytics.userLoggedOut();
        resetAnalyticsUser();
        serversStore.getState().clearUserSubscription();
        set({ token: null, user: null, subscription: null, error: null, refreshFailure: null });
      },

      fetchUser: async () => {
        const token = get().token;
        if (!token) return;
        apiClient.setToken(token);
        try {
          const user = await apiClient.getMe();
          if (get().token === token) {
            set({ user });
            retry.succeeded("user", set);
          }
        } catch (e) {
          // A failure that arrives after the user signed out (or in again) is stale.
          if (get().token !== token) return;
          // Only the service's refusal of the token ends the sign-in; an
          // outage, a broken answer or no network keeps the account and its
          // servers, says so, and asks again later.
          if (tokenRefused(e)) get().logout();
          else retry.failed("user", errorText(e), set, get);
        }
      },

      fetchSubscription: async () => {
        const token = get().token;
        if (!token) return;
        apiClient.setToken(token);
        let subscription: SubscriptionInfo | null;
        try {
          subscription = await apiClient.getSubscription();
        } catch (e) {
          // Signed out (or in as someone else) meanwhile: this failure is not theirs.
          if (get().token !== token) return;
          if (tokenRefused(e)) {
            get().logout();
            return;
          }
          if (noAnswer(e)) {
            // The last record the service gave stays until it answers again.
            retry.failed("subscription", errorText(e), set, get);
            return;
          }
          // The service's own "no": there is no subscription to show.
          subscription = null;
        }
        // Signed out (or in as someone else) meanwhile: this record is not theirs.
        if (get().token === token) {
          set({ subscription });
          retry.succeeded("subscription", set);
        }
      },

      clearError: () => set({ error: null }),
    }),
    {
      name: AUTH_STORAGE_KEY,
      version: 0,
      storage: createJSONStorage(() => pageStorage),
      partialize: (s): Persisted => ({ token: s.token, user: s.user, subscription: s.subscription }),
      merge: restored,
      onRehydrateStorage: () => (state) => {
        if (state?.token) apiClient.setToken(state.token);
      },
    },
  ),
);
