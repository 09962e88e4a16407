// Stands in until the sign-in dialog is wired to the account store.
export function BrowserLoginDialog({ open }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  return open ? <div data-testid="login-dialog" /> : null;
}
