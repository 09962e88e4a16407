// The support chat: one conversation per installation, kept across restarts,
// polled every 3 s while the chat page is open, one poll at a time. Signed out it works too,
// without the account's token.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { invoke } from "../bridge/ipc";
import { errorText } from "../engine/log";
import { serviceFailure } from "./apiClient";
import { isRecord, pageStorage } from "../engine/stores/persisted";
import { authStore } from "./authStore";

export interface ChatMessage {
  id: number | null;
  sender: "user" | "operator";
  text: string;
  /** ISO 8601 date-time. */
  createdAt: string;
  pending?: boolean;
  imageUrl?: string | null;
}

export const SUPPORT_CHAT_STORAGE_KEY = "nimbolane-support-chat";
export const SUPPORT_POLL_MS = 3000;
export const MAX_CHAT_MESSAGES = 100;

export interface SupportChatState {
  messages: ChatMessage[];
  sessionId: string;
  lastMessageId: number;
  sending: boolean;
  error: string | null;
  unreadCount: number;

  init: () => void;
  send: (text: string) => Promise<void>;
  sendAttachment: (filePath: string, fileName: string, caption?: string | null) => Promise<void>;
  startPolling: () => void;
  stopPolling: () => void;
  clearError: () => void;
  markRead: () => void;
}

/** 32 lower-case hexadecimal characters from the cryptographic random source. */
export function newChatSessionId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

const token = (): string | null => authStore.getState().token || null;
const nowIso = () => new Date().toISOString();

function present<T>(...values: T[]): T | undefined {
  return values.find((v) => v !== undefined && v !== null);
}

/** `data` of an answer, or the answer itself when it has none. */
function payload(answer: unknown): Record<string, unknown> {
  const body = isRecord(answer) && answer.data !== undefined && answer.data !== null ? answer.data : answer;
  return isRecord(body) ? body : {};
}

/** The list of messages in a poll answer, wherever the service put it. */
function messagesOf(answer: unknown): unknown[] {
  if (Array.isArray(answer)) return answer;
  if (!isRecord(answer)) return [];
  if (Array.isArray(answer.data)) return answer.data;
  if (Array.isArray(answer.messages)) return answer.messages;
  if (isRecord(answer.data) && Array.isArray(answer.data.messages)) return answer.data.messages;
  return [];
}

function toChatMessage(raw: unknown): ChatMessage {
  const m = isRecord(raw) ? raw : {};
  return {
    id: (m.id ?? null) as number | null,
    sender: m.sender === "user" ? "user" : "operator",
    text: String(present(m.text, m.message) ?? ""),
    createdAt: String(present(m.created_at, m.createdAt) ?? nowIso()),
    imageUrl: (present(m.image_url, m.imageUrl) ?? null) as string | null,
  };
}

function storedMessage(v: unknown): ChatMessage | null {
  if (!isRecord(v) || typeof v.text !== "string" || typeof v.createdAt !== "string") return null;
  const id = typeof v.id === "number" || typeof v.id === "string" ? (v.id as number) : null;
  const m: ChatMessage = {
    id,
    sender: v.sender === "user" ? "user" : "operator",
    text: v.text,
    createdAt: v.createdAt,
  };
  if (v.pending === true) m.pending = true;
  if (typeof v.imageUrl === "string") m.imageUrl = v.imageUrl;
  return m;
}

const hasId = (id: unknown) => id !== null && id !== undefined && id !== 0 && id !== "";

let pollTimer: ReturnType<typeof setInterval> | null = null;
// A poll that has not answered yet: the next tick waits for it rather than
// stacking another request on a service that is slow to answer.
let pollInFlight = false;

export const supportChatStore = create<SupportChatState>()(
  persist(
    (set, get) => {
      /** Puts `next` in the place of `pending`, found by identity. */
      const replace = (pending: ChatMessage, next: ChatMessage) =>
        set({ messages: get().messages.map((m) => (m === pending ? next : m)) });

      // A command's rejection may carry the service's reason before its technical text.
      const fail = (e: unknown) =>
        set({ sending: false, error: typeof e === "string" ? serviceFailure(e).message : errorText(e) });

      const poll = async () => {
        const { sessionId, lastMessageId } = get();
        if (!sessionId || pollInFlight) return;
        pollInFlight = true;
        try {
          const raw = await invoke("api_support_poll", { token: token(), sessionId, after: lastMessageId });
          console.debug("[SupportChat] poll raw:", raw);
          const parsed = messagesOf(JSON.parse(raw)).map(toChatMessage);
          console.debug("[SupportChat] parsed messages:", parsed.length);
          const held = new Set(
            get()
              .messages.map((m) => m.id)
              .filter(hasId),
          );
          const fresh: ChatMessage[] = [];
          for (const m of parsed) {
            if (!hasId(m.id) || held.has(m.id)) continue;
            held.add(m.id);
            fresh.push(m);
          }
          if (fresh.length === 0) return;
          const state = get();
          const newest = Math.max(state.lastMessageId, ...fresh.map((m) => Number(m.id)).filter(Number.isFinite));
          set({
            messages: [...state.messages, ...fresh].slice(-MAX_CHAT_MESSAGES),
            lastMessageId: newest,
            unreadCount: state.unreadCount + fresh.filter((m) => m.sender === "operator").length,
          });
        } catch (e) {
          console.warn("[SupportChat] poll error:", e);
        } finally {
          pollInFlight = false;
        }
      };

      return {
        messages: [],
        sessionId: "",
        lastMessageId: 0,
        sending: false,
        error: null,
        unreadCount: 0,

        init: () => {
          if (!get().sessionId) set({ sessionId: newChatSessionId() });
        },

        send: async (text) => {
          const trimmed = text.trim();
          if (!trimmed || get().sending) return;
          const pending: ChatMessage = { id: null, sender: "user", text: trimmed, createdAt: nowIso(), pending: true };
          set({ messages: [...get().messages, pending], sending: true, error: null });
          try {
            const answer: unknown = JSON.parse(
              await invoke("api_support_send_message", { token: token(), sessionId: get().sessionId, text: trimmed }),
            );
            const data = isRecord(answer) && isRecord(answer.data) ? answer.data : {};
            const id = present(data.message_id, isRecord(answer) ? answer.message_id : undefined) ?? null;
            replace(pending, { ...pending, pending: false, id: id as number | null });
            set({ sending: false });
          } catch (e) {
            fail(e);
          }
        },

        sendAttachment: async (filePath, fileName, caption) => {
          if (get().sending) return;
          const pending: ChatMessage = {
            id: null,
            sender: "user",
            text: caption || "📎 " + fileName,
            createdAt: nowIso(),
            pending: true,
          };
          set({ messages: [...get().messages, pending], sending: true, error: null });
          try {
            const answer: unknown = JSON.parse(
              await invoke("api_support_send_attachment", {
                token: token(),
                sessionId: get().sessionId,
                filePath,
                caption: caption || null,
              }),
            );
            const body = payload(answer);
            replace(pending, {
              ...pending,
              pending: false,
              id: (present(body.message_id, body.messageId) ?? null) as number | null,
              imageUrl: (present(body.image_url, body.imageUrl) ?? null) as string | null,
            });
            set({ sending: false });
          } catch (e) {
            fail(e);
          }
        },

        startPolling: () => {
          if (pollTimer !== null) return;
          get().init();
          void poll();
          // A tick while the last poll is still out polls nothing; the ids keep duplicates out.
          pollTimer = setInterval(() => void poll(), SUPPORT_POLL_MS);
        },

        stopPolling: () => {
          if (pollTimer !== null) clearInterval(pollTimer);
          pollTimer = null;
        },

        clearError: () => set({ error: null }),
        markRead: () => set({ unreadCount: 0 }),
      };
    },
    {
      name: SUPPORT_CHAT_STORAGE_KEY,
      version: 0,
      storage: createJSONStorage(() => pageStorage),
      partialize: (s) => ({
        messages: s.messages.slice(-MAX_CHAT_MESSAGES),
        sessionId: s.sessionId,
        lastMessageId: s.lastMessageId,
      }),
      merge: (persisted, current) => {
        if (!isRecord(persisted)) return current;
        return {
          ...current,
          messages: Array.isArray(persisted.messages)
            ? persisted.messages
                .map(storedMessage)
                .filter((m) => m !== null)
                .slice(-MAX_CHAT_MESSAGES)
            : current.messages,
          sessionId: typeof persisted.sessionId === "string" ? persisted.sessionId : current.sessionId,
          lastMessageId:
            typeof persisted.lastMessageId === "number" && Number.isFinite(persisted.lastMessageId)
              ? persisted.lastMessageId
              : current.lastMessageId,
        };
      },
    },
  ),
);
