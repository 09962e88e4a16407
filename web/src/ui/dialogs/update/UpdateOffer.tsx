// The offer of a newer version: its notes, "Later", and the installation with
// its progress. Its code loads only when an update is to be offered.
import {
  Button,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  makeStyles,
  ProgressBar,
  Spinner,
  Text,
  tokens,
} from "@fluentui/react-components";
import { useState } from "react";
import { useStore } from "zustand";
import { process, updater, type UpdateFound } from "../../../bridge/plugins";
import { settingsStore } from "../../../engine/stores/settingsStore";
import { useTranslation } from "../../i18n";
import { notesToShow, postpone, type UpdateNotes } from "./updateRules";

const useStyles = makeStyles({
  content: { display: "flex", flexDirection: "column", gap: "12px" },
  versionLine: { display: "flex", alignItems: "center", gap: "8px" },
  version: {
    backgroundColor: tokens.colorBrandBackground,
    color: tokens.colorNeutralForegroundOnBrand,
    padding: "2px 8px",
    borderRadius: "4px",
    fontSize: "13px",
    fontWeight: 600,
  },
  notes: {
    backgroundColor: tokens.colorNeutralBackground3,
    padding: "12px",
    borderRadius: "6px",
    maxHeight: "200px",
    overflowY: "auto",
    whiteSpace: "pre-wrap",
    fontSize: "13px",
    lineHeight: 1.5,
  },
  progress: { display: "flex", flexDirection: "column", gap: "6px" },
  progressText: { fontSize: "13px", color: tokens.colorNeutralForeground2 },
  error: { color: tokens.colorPaletteRedForeground1 },
});

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function UpdateOffer({ update, notes }: { update: UpdateFound; notes: UpdateNotes }) {
  const styles = useStyles();
  const { t } = useTranslation();
  const language = useStore(settingsStore, (s) => s.language);
  const [open, setOpen] = useState(true);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState<string | null>(null);

  const later = () => {
    postpone(update.version, localStorage);
    setOpen(false);
  };

  const install = async () => {
    setInstalling(true);
    setError(null);
    setProgress(0);
    let total = 0;
    let received = 0;
    try {
      await updater.downloadAndInstall(update, (e) => {
        if (e.event === "Started") {
          total = e.data.contentLength ?? 0;
          received = 0;
          setProgress(0);
        } else if (e.event === "Progress") {
          received += e.data.chunkLength;
          if (total > 0) setProgress((received / total) * 100);
        } else {
          setProgress(100);
        }
      });
      await process.restart();
    } catch (e) {
      setError(messageOf(e));
      setInstalling(false);
    }
  };

  const shown = notesToShow(notes, language, typeof navigator === "undefined" ? undefined : navigator.language);

  return (
    <Dialog
      open={open}
      modalType="modal"
      onOpenChange={(_, data) => {
        // Nothing closes it while the package is being installed.
        if (!data.open && !installing) setOpen(false);
      }}
    >
      <DialogSurface data-testid="update-dialog">
        <DialogBody>
          <DialogTitle>{t("update.title")}</DialogTitle>
          <DialogContent className={styles.content}>
            <div className={styles.versionLine}>
              <Text>{t("update.newVersion")}:</Text>
              <span className={styles.version} data-testid="update-version">
                {notes.version}
              </span>
            </div>
            {shown !== "" && (
              <>
                <Text weight="semibold">{t("update.whatsNew")}</Text>
                <div className={styles.notes} data-testid="update-notes">
                  {shown}
                </div>
              </>
            )}
            {installing && (
              <div className={styles.progress}>
                <ProgressBar value={progress / 100} data-testid="update-progress" />
                <Text className={styles.progressText}>
                  {t("update.downloading")} {Math.round(progress)}%
                </Text>
              </div>
            )}
            {error !== null && (
              <Text className={styles.error} data-testid="update-error">
                {t("update.error")}: {error}
              </Text>
            )}
          </DialogContent>
          <DialogActions>
            <Button appearance="secondary" disabled={installing} onClick={later} data-testid="update-later">
              {t("update.later")}
            </Button>
            <Button
              appearance="primary"
              disabled={installing}
              onClick={() => void install()}
              icon={installing ? <Spinner size="tiny" /> : undefined}
              data-testid="update-now"
            >
              {installing ? t("update.installing") : t("update.updateNow")}
            </Button>
          </DialogActions>
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}
