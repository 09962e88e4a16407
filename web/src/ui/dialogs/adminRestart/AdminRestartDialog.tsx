// Tunnel mode needs administrator rights: the offer to restart with them.
// When the restart goes ahead this program ends; when the user declines the
// system's prompt the dialog stays, ready for another try.
import {
  Button,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  Spinner,
} from "@fluentui/react-components";
import { useState } from "react";
import { requestAdminRestart } from "../../../engine/connection/elevation";
import { useTranslation } from "../../i18n";

export function AdminRestartDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const { t } = useTranslation();
  const [restarting, setRestarting] = useState(false);

  const restart = async () => {
    setRestarting(true);
    try {
      await requestAdminRestart();
    } catch (e) {
      console.error("Failed to request admin:", e);
    } finally {
      setRestarting(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={(_, d) => !restarting && onOpenChange(d.open)}>
      <DialogSurface data-testid="admin-dialog">
        <DialogBody>
          <DialogTitle>{t("home.adminRequired")}</DialogTitle>
          <DialogContent>{t("home.adminRequiredDescription")}</DialogContent>
          <DialogActions>
            <Button
              appearance="secondary"
              disabled={restarting}
              onClick={() => onOpenChange(false)}
              data-testid="admin-cancel"
            >
              {t("servers.cancel")}
            </Button>
            <Button
              appearance="primary"
              disabled={restarting}
              icon={restarting ? <Spinner size="tiny" /> : undefined}
              onClick={() => void restart()}
              data-testid="admin-restart"
            >
              {restarting ? t("home.restarting") : t("home.restartAsAdmin")}
            </Button>
          </DialogActions>
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}
