// A message to the service with an optional file. What was typed survives
// closing the dialog, so a user who looks something up loses nothing.
import {
  Button,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  DialogTrigger,
  Input,
  makeStyles,
  Spinner,
  Textarea,
  tokens,
  type DialogOpenChangeData,
} from "@fluentui/react-components";
import { Attach24Regular, Dismiss16Regular } from "@fluentui/react-icons";
import { useEffect, useRef, useState } from "react";
import { useStore } from "zustand";
import { apiClient } from "../../../account/apiClient";
import { authStore } from "../../../account/authStore";
import { dialog } from "../../../bridge/plugins";
import { analytics } from "../../../engine/analytics";
import { errorText } from "../../../engine/log";
import type { SurfaceProps } from "../../app/lazyPart";
import { useTranslation } from "../../i18n";

export const FEEDBACK_FILE_FILTER = {
  name: "Attachments",
  extensions: ["png", "jpg", "jpeg", "gif", "pdf", "txt", "log", "zip"],
};
export const FEEDBACK_CLOSE_DELAY_MS = 1500;

const useStyles = makeStyles({
  form: { display: "flex", flexDirection: "column", gap: "16px" },
  field: { display: "flex", flexDirection: "column", gap: "4px" },
  label: { fontSize: "13px", fontWeight: 500 },
  optional: { color: tokens.colorNeutralForeground3, fontWeight: tokens.fontWeightRegular },
  file: { display: "flex", alignItems: "center", gap: "4px", minWidth: 0 },
  fileName: { fontSize: "13px", overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap", minWidth: 0 },
  hint: { fontSize: "11px", color: tokens.colorNeutralForeground3 },
  error: { color: tokens.colorPaletteRedForeground1, fontSize: "13px" },
  success: { color: tokens.colorPaletteGreenForeground1, fontSize: "13px" },
});

function displayName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1) || path;
}

/** The dialog around the control that opens it; the frame loads it after the first screen. */
export function FeedbackDialog({ trigger, defaultOpen = false }: SurfaceProps) {
  const styles = useStyles();
  const { t } = useTranslation();
  const user = useStore(authStore, (s) => s.user);
  const [open, setOpen] = useState(defaultOpen);
  const [subject, setSubject] = useState("");
  const [message, setMessage] = useState("");
  const [email, setEmail] = useState("");
  const [file, setFile] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => () => void (closeTimer.current && clearTimeout(closeTimer.current)), []);

  const onOpenChange = (_: unknown, data: DialogOpenChangeData) => {
    setOpen(data.open);
    // Escape or a click outside starts the next opening clean; Cancel does not.
    if (!data.open && (data.type === "escapeKeyDown" || data.type === "backdropClick")) {
      setError(null);
      setSuccess(false);
    }
  };

  const pickFile = async () => {
    try {
      const picked = await dialog.open({ multiple: false, filters: [FEEDBACK_FILE_FILTER] });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (path) setFile(path);
    } catch (e) {
      console.error("File selection error:", e);
    }
  };

  const send = async () => {
    const text = message.trim();
    if (!text) {
      setError(t("feedback.messageRequired"));
      return;
    }
    setSending(true);
    setError(null);
    setSuccess(false);
    try {
      await apiClient.sendFeedback(text, subject.trim() || null, email.trim() || user?.email || null, file);
      analytics.feedbackSent(file !== null);
      setSuccess(true);
      closeTimer.current = setTimeout(() => {
        closeTimer.current = null;
        setOpen(false);
        setSubject("");
        setMessage("");
        setEmail("");
        setFile(null);
        setSuccess(false);
      }, FEEDBACK_CLOSE_DELAY_MS);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSending(false);
    }
  };

  const label = (key: string, optional: boolean, required = false) => (
    <span className={styles.label}>
      {t(key)}
      {required && " *"}
      {optional && <span className={styles.optional}> ({t("feedback.optional")})</span>}
    </span>
  );

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogTrigger disableButtonEnhancement>{trigger}</DialogTrigger>
      <DialogSurface data-testid="feedback-dialog">
        <DialogBody>
          <DialogTitle>{t("feedback.title")}</DialogTitle>
          <DialogContent>
            <div className={styles.form}>
              <label className={styles.field}>
                {label("feedback.subject", true)}
                <Input
                  value={subject}
                  placeholder={t("feedback.subjectPlaceholder")}
                  disabled={sending}
                  onChange={(_, d) => setSubject(d.value)}
                  data-testid="feedback-subject"
                />
              </label>
              <label className={styles.field}>
                {label("feedback.message", false, true)}
                <Textarea
                  rows={5}
                  value={message}
                  placeholder={t("feedback.messagePlaceholder")}
                  disabled={sending}
                  onChange={(_, d) => setMessage(d.value)}
                  data-testid="feedback-message"
                />
              </label>
              {!user && (
                <label className={styles.field}>
                  {label("feedback.email", true)}
                  <Input
                    type="email"
                    value={email}
                    placeholder={t("feedback.emailPlaceholder")}
                    disabled={sending}
                    onChange={(_, d) => setEmail(d.value)}
                    data-testid="feedback-email"
                  />
                </label>
              )}
              <div className={styles.field}>
                {label("feedback.attachment", true)}
                {file ? (
                  <div className={styles.file}>
                    <span className={styles.fileName} data-testid="feedback-file">
                      {displayName(file)}
                    </span>
                    <Button
                      size="small"
                      appearance="subtle"
                      icon={<Dismiss16Regular />}
                      disabled={sending}
                      onClick={() => setFile(null)}
                      aria-label={t("feedback.cancel")}
                      data-testid="feedback-file-remove"
                    />
                  </div>
                ) : (
                  <div>
                    <Button
                      appearance="secondary"
                      icon={<Attach24Regular />}
                      disabled={sending}
                      onClick={() => void pickFile()}
                      data-testid="feedback-select-file"
                    >
                      {t("feedback.selectFile")}
                    </Button>
                  </div>
                )}
                <span className={styles.hint}>{t("feedback.fileHint")}</span>
              </div>
              {error && (
                <div className={styles.error} data-testid="feedback-error">
                  {error}
                </div>
              )}
              {success && (
                <div className={styles.success} data-testid="feedback-success">
                  {t("feedback.success")}
                </div>
              )}
            </div>
          </DialogContent>
          <DialogActions>
            <Button
              appearance="secondary"
              disabled={sending}
              onClick={() => setOpen(false)}
              data-testid="feedback-cancel"
            >
              {t("feedback.cancel")}
            </Button>
            <Button appearance="primary" disabled={sending} onClick={() => void send()} data-testid="feedback-send">
              {sending ? <Spinner size="tiny" /> : t("feedback.send")}
            </Button>
          </DialogActions>
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}
