// The support chat's unread operator messages, for the Support button's badge.
import { useStore } from "zustand";
import { supportChatStore } from "../../account/supportChatStore";

export function useUnreadCount(): number {
  return useStore(supportChatStore, (s) => s.unreadCount);
}
