// Stands in until the page is built.
export function ServersPage() {
  return <div data-testid="page-servers" />;
}
