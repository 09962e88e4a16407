// Stands in until the page is built.
export function HomePage() {
  return <div data-testid="page-home" />;
}
