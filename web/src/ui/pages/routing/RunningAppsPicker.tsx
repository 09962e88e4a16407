// Picks programs to exclude from the tunnel out of those running now.
import {
  Button,
  Checkbox,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  Input,
  makeStyles,
  Spinner,
  Text,
  tokens,
} from "@fluentui/react-components";
import { Search20Regular } from "@fluentui/react-icons";
import { useEffect, useState } from "react";
import { getRunningProcesses } from "../../../engine/system";
import { useTranslation } from "../../i18n";
import { matching, toggled } from "./rules";

const useStyles = makeStyles({
  surface: { maxWidth: "500px" },
  content: { display: "flex", flexDirection: "column", gap: "12px" },
  list: { maxHeight: "300px", overflowY: "auto", display: "flex", flexDirection: "column" },
  row: {
    display: "flex",
    alignItems: "center",
    gap: "4px",
    cursor: "pointer",
    borderRadius: tokens.borderRadiusMedium,
    ":hover": { backgroundColor: tokens.colorNeutralBackground1Hover },
  },
  empty: { color: tokens.colorNeutralForeground3, textAlign: "center", padding: "16px" },
});

export function RunningAppsPicker({
  open,
  excluded,
  onClose,
  onApply,
}: {
  open: boolean;
  excluded: string[];
  onClose: () => void;
  onApply: (names: string[]) => void;
}) {
  const styles = useStyles();
  const { t } = useTranslation();
  const [names, setNames] = useState<string[]>([]);
  const [search, setSearch] = useState("");
  const [selection, setSelection] = useState<Set<string>>(new Set());
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    if (!open) {
      setSearch("");
      return;
    }
    let current = true;
    setLoading(true);
    setSelection(new Set(excluded));
    getRunningProcesses()
      .catch((e: unknown) => {
        console.error("Failed to get processes:", e);
        return [] as string[];
      })
      .then((list) => {
        if (!current) return;
        setNames(Array.isArray(list) ? list : []);
        setLoading(false);
      });
    return () => {
      current = false;
    };
    // Only an opening starts a new pick; the exclusions are read at that moment.
  }, [open]);

  const shown = matching(names, search);
  return (
    <Dialog open={open} onOpenChange={(_, data) => !data.open && onClose()}>
      <DialogSurface className={styles.surface} data-testid="apps-picker">
        <DialogBody>
          <DialogTitle>{t("routing.selectFromRunning")}</DialogTitle>
          <DialogContent className={styles.content}>
            <Text>{t("routing.selectFromRunningDesc")}</Text>
            <Input
              data-testid="apps-search"
              contentBefore={<Search20Regular />}
              placeholder={t("routing.searchApps")}
              value={search}
              onChange={(_, data) => setSearch(data.value)}
            />
            {loading ? (
              <Spinner />
            ) : shown.length === 0 ? (
              <Text className={styles.empty} data-testid="apps-empty">
                {search ? t("routing.noAppsFound") : t("routing.noRunningApps")}
              </Text>
            ) : (
              <div className={styles.list}>
                {shown.map((name, i) => (
                  <div
                    key={`${name}-${i}`}
                    className={styles.row}
                    data-testid="running-app"
                    data-name={name}
                    onClick={() => setSelection((s) => toggled(s, name))}
                  >
                    <Checkbox checked={selection.has(name)} tabIndex={-1} onClick={(e) => e.preventDefault()} />
                    <Text>{name}</Text>
                  </div>
                ))}
              </div>
            )}
          </DialogContent>
          <DialogActions>
            <Button data-testid="apps-cancel" onClick={onClose}>
              {t("servers.cancel")}
            </Button>
            <Button appearance="primary" data-testid="apps-apply" onClick={() => onApply([...selection])}>
              {`${t("routing.applySelection")} (${selection.size})`}
            </Button>
          </DialogActions>
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}
