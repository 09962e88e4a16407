// Stands in until the notification bell is built.
export function NotificationBell() {
  return <span data-testid="notification-bell" />;
}
