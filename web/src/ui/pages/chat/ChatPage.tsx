// Stands in until the page is built.
export function ChatPage() {
  return <div data-testid="page-chat" />;
}
