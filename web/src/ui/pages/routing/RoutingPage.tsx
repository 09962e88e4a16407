// Stands in until the page is built.
export function RoutingPage() {
  return <div data-testid="page-routing" />;
}
