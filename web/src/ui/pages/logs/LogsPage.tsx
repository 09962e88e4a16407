// Stands in until the page is built.
export function LogsPage() {
  return <div data-testid="page-logs" />;
}
