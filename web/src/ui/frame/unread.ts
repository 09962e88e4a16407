// The support chat's unread count. The chat store is built on its own; until
// it is plugged in the count stays at zero.
export function useUnreadCount(): number {
  return 0;
}
