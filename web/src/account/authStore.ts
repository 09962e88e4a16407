// The signed-in account: its token, user record and own subscription, kept
// in local storage. Whether the user is signed in is whether a token is set.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { analytics, identifyUser, resetAnalyticsUser } from "../engine/analytics";
import { errorText } from "../engine/log";
import { isRecord } from "../engine/stores/persisted";
import { serversStore } from "../engine/stores/serversStore";
import { apiClient, type AppAuthInit, type AuthUser, type SubscriptionInfo } from "./apiClient";

export const AUTH_STORAGE_KEY = "nimbolane-auth";

export interface AuthState {
  token: string | null;
  user: AuthUser | null;
  subscription: SubscriptionInfo | null;
  isLoading: boolean;
  error: string | null;
  appAuthSessionId: string | null;
  appAuthUrl: string | null;

  /** Opens a browser sign-in session; its data, or null with `error` set. */
  initAppAuth: () => Promise<AppAuthInit | null>;
  /** Asks for the session's state and signs in once it is confirmed; the state's name ("expired" on any failure). */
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
          return "expired";
        }
        const status = typeof data.status === "string" ? data.status : String(data.status);
        if (status === "confirmed" && typeof data.token === "string" && data.token && isRecord(data.user)) {
          const user = data.user;
          apiClient.setToken(data.token);
          set({ token: data.token, user, appAuthSessionId: null, appAuthUrl: null });
          identifyUser(String(user.id), user.email, { subscription_plan: user.subscription_plan });
          analytics.userLoggedIn();
          void get().fetchSubscription();
        }
        return status;
      },

      clearAppAuth: () => set({ appAuthSessionId: null, appAuthUrl: null }),

      logout: () => {
        apiClient.setToken(null);
        analytics.userLoggedOut();
        resetAnalyticsUser();
        serversStore.getState().clearUserSubscription();
        set({ token: null, user: null, subscription: null, error: null });
      },

      fetchUser: async () => {
        const token = get().token;
        if (!token) return;
        apiClient.setToken(token);
        try {
          const user = await apiClient.getMe();
          if (get().token === token) set({ user });
        } catch {
          // The account is gone or the token no longer counts; a failure
          // that arrives after the user signed out (or in again) is stale.
          if (get().token === token) get().logout();
        }
      },

      fetchSubscription: async () => {
        const token = get().token;
        if (!token) return;
        apiClient.setToken(token);
        let subscription: SubscriptionInfo | null;
        try {
          subscription = await apiClient.getSubscription();
        } catch {
          subscription = null;
        }
        // Signed out (or in as someone else) meanwhile: this record is not theirs.
        if (get().token === token) set({ subscription });
      },

      clearError: () => set({ error: null }),
    }),
    {
      name: AUTH_STORAGE_KEY,
      version: 0,
      storage: createJSONStorage(() => localStorage),
      partialize: (s): Persisted => ({ token: s.token, user: s.user, subscription: s.subscription }),
      merge: restored,
      onRehydrateStorage: () => (state) => {
        if (state?.token) apiClient.setToken(state.token);
      },
    },
  ),
);
