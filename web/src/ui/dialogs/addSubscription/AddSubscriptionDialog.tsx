// The subscription dialog of the Home and Servers pages. The address may be
// handed in from outside (a web address pasted from the clipboard).
import {
  Button,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  Field,
  Input,
  makeStyles,
  Spinner,
  Text,
  tokens,
} from "@fluentui/react-components";
import { useState } from "react";
import { useTranslation } from "../../i18n";
import { addSubscriptionFrom } from "./addSubscription";

const useStyles = makeStyles({
  fields: { display: "flex", flexDirection: "column", gap: "12px" },
  error: { color: tokens.colorPaletteRedForeground1, wordBreak: "break-word" },
});

export interface SubscriptionDraft {
  address: string;
  name: string;
}

export function AddSubscriptionDialog({
  open,
  onOpenChange,
  draft,
  onDraftChange,
  clearOnClose,
  busy,
  onBusyChange,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  draft: SubscriptionDraft;
  onDraftChange: (draft: SubscriptionDraft) => void;
  /** The Home page forgets the address and name with the dialog; the Servers page keeps them. */
  clearOnClose: boolean;
  /** The Servers page shares the flag with its Refresh buttons. */
  busy: boolean;
  onBusyChange: (busy: boolean) => void;
}) {
  const styles = useStyles();
  const { t } = useTranslation();
  const [error, setError] = useState<string | null>(null);

  const close = () => {
    setError(null);
    if (clearOnClose) onDraftChange({ address: "", name: "" });
    onOpenChange(false);
  };

  const submit = async () => {
    onBusyChange(true);
    setError(null);
    try {
      const outcome = await addSubscriptionFrom(draft.address, draft.name);
      if (outcome.ok) {
        onDraftChange({ address: "", name: "" });
        onOpenChange(false);
      } else if ("error" in outcome) {
        setError(outcome.error);
      } else {
        setError(`${t("servers.noServersFound")} — server returned ${outcome.bytes} bytes: "${outcome.preview}"`);
      }
    } finally {
      onBusyChange(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={(_, d) => (d.open ? onOpenChange(true) : close())}>
      <DialogSurface data-testid="subscription-dialog">
        <DialogBody>
          <DialogTitle>{t("servers.addSubscription")}</DialogTitle>
          <DialogContent className={styles.fields}>
            <Field label={t("servers.subscriptionName")}>
              <Input
                value={draft.name}
                onChange={(_, d) => onDraftChange({ ...draft, name: d.value })}
                placeholder={t("servers.subscriptionNamePlaceholder")}
                data-testid="subscription-name"
              />
            </Field>
            <Field label={t("servers.subscriptionUrl")}>
              <Input
                value={draft.address}
                onChange={(_, d) => onDraftChange({ ...draft, address: d.value })}
                placeholder={t("servers.subscriptionUrlPlaceholder")}
                data-testid="subscription-url"
              />
            </Field>
            {error !== null && (
              <Text className={styles.error} data-testid="subscription-error">
                {error}
              </Text>
            )}
          </DialogContent>
          <DialogActions>
            <Button appearance="secondary" onClick={close}>
              {t("servers.cancel")}
            </Button>
            <Button
              appearance="primary"
              disabled={busy || draft.address.trim() === ""}
              icon={busy ? <Spinner size="tiny" /> : undefined}
              onClick={() => void submit()}
              data-testid="subscription-add"
            >
              {busy ? t("servers.loading") : t("servers.add")}
            </Button>
          </DialogActions>
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}
