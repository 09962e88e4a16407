// Said once, on whatever page is shown: what the user changes now is not
// saved, because the storage refused a write.
import { Button, MessageBar, MessageBarActions, MessageBarBody } from "@fluentui/react-components";
import { Dismiss16Regular } from "@fluentui/react-icons";
import { useStore } from "zustand";
import { storageTrouble } from "../../../engine/stores/persisted";
import { useTranslation } from "../../i18n";

export function StorageWarning() {
  const { t } = useTranslation();
  const refused = useStore(storageTrouble, (s) => s.refusedStore !== null && !s.dismissed);
  if (!refused) return null;
  return (
    <MessageBar intent="error" data-testid="storage-warning" style={{ marginBottom: "12px" }}>
      <MessageBarBody>{t("storage.writeRefused")}</MessageBarBody>
      <MessageBarActions
        containerAction={
          <Button
            appearance="transparent"
            aria-label={t("storage.dismiss")}
            icon={<Dismiss16Regular />}
            onClick={() => storageTrouble.getState().dismiss()}
            data-testid="storage-warning-dismiss"
          />
        }
      />
    </MessageBar>
  );
}
