// Pasted share links become manual servers; the dialog stays open when none
// of the text could be read, so the user can correct it.
import {
  Button,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  Field,
  Textarea,
} from "@fluentui/react-components";
import { useState } from "react";
import { importLinks } from "../../components/imports/imports";
import { useTranslation } from "../../i18n";

const PLACEHOLDER = ["vless://...", "vmess://...", "trojan://...", "ss://..."].join("\n");

export function ImportLinksDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const { t } = useTranslation();
  const [text, setText] = useState("");

  const submit = () => {
    if (importLinks(text) === 0) return;
    setText("");
    onOpenChange(false);
  };

  return (
    <Dialog open={open} onOpenChange={(_, d) => onOpenChange(d.open)}>
      <DialogSurface data-testid="import-links-dialog">
        <DialogBody>
          <DialogTitle>{t("servers.importServers")}</DialogTitle>
          <DialogContent>
            <Field label={t("servers.pasteUris")}>
              <Textarea
                value={text}
                onChange={(_, d) => setText(d.value)}
                placeholder={PLACEHOLDER}
                rows={8}
                resize="vertical"
                data-testid="import-links-text"
              />
            </Field>
          </DialogContent>
          <DialogActions>
            <Button appearance="secondary" onClick={() => onOpenChange(false)}>
              {t("servers.cancel")}
            </Button>
            <Button appearance="primary" onClick={submit} data-testid="import-links-submit">
              {t("servers.import")}
            </Button>
          </DialogActions>
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}
