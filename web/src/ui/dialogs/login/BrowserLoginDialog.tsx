// Signing in happens in the user's browser: this dialog opens a sign-in
// session, sends the browser to it and asks every 2 s, one question at a
// time, whether it was confirmed.
import {
  Button,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  Link,
  makeStyles,
  Spinner,
  Text,
  tokens,
} from "@fluentui/react-components";
import { useCallback, useEffect, useRef, useState } from "react";
import { useStore } from "zustand";
import { authStore, STALE_SESSION } from "../../../account/authStore";
import { useTranslation } from "../../i18n";
import { ContentDrawnMark } from "../../app/contentDrawn";
import { OpenAddressFallback, openOrReport } from "../../components/openAddress/OpenAddressFallback";

export const LOGIN_POLL_MS = 2000;
const RESET_AFTER_CLOSE_MS = 200;

type Phase = "idle" | "waiting" | "checking";

const useStyles = makeStyles({
  content: { display: "flex", flexDirection: "column", alignItems: "center", gap: "16px", textAlign: "center" },
  error: { color: tokens.colorPaletteRedForeground1 },
  hint: { color: tokens.colorNeutralForeground3 },
});

export interface BrowserLoginDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

export function BrowserLoginDialog({ open, onOpenChange }: BrowserLoginDialogProps) {
  const styles = useStyles();
  const { t } = useTranslation();
  const isLoading = useStore(authStore, (s) => s.isLoading);
  const storeError = useStore(authStore, (s) => s.error);
  const appAuthUrl = useStore(authStore, (s) => s.appAuthUrl);
  const token = useStore(authStore, (s) => s.token);
  const [phase, setPhase] = useState<Phase>("idle");
  // A text key, so that the message follows a change of language.
  const [localError, setLocalError] = useState<string | null>(null);
  // The browser did not open: the address is shown for the user to take elsewhere.
  const [openFailed, setOpenFailed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Which polling run is the dialog's: an answer to any earlier run's
  // question is about a session it no longer shows and changes nothing.
  const pollRun = useRef(0);
  const resetTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const stopPolling = useCallback(() => {
    pollRun.current++;
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  }, []);

  const close = useCallback(() => {
    stopPolling();
    onOpenChange(false);
    if (resetTimer.current !== null) clearTimeout(resetTimer.current);
    // After the closing animation, so the user never sees the dialog jump back.
    resetTimer.current = setTimeout(() => {
      resetTimer.current = null;
      setPhase("idle");
      setLocalError(null);
      setOpenFailed(false);
      const s = authStore.getState();
      s.clearError();
      s.clearAppAuth();
    }, RESET_AFTER_CLOSE_MS);
  }, [onOpenChange, stopPolling]);

  useEffect(
    () => () => {
      stopPolling();
      if (resetTimer.current !== null) clearTimeout(resetTimer.current);
    },
    [stopPolling],
  );

  // Signed in, by this dialog or any other way: nothing left to do here.
  useEffect(() => {
    if (open && token) close();
  }, [open, token, close]);

  const openInBrowser = (url: string) => {
    void openOrReport(url).then((opened) => setOpenFailed(!opened));
  };

  const start = async () => {
    setLocalError(null);
    setOpenFailed(false);
    setPhase("waiting");
    const session = await authStore.getState().initAppAuth();
    if (!session) {
      setPhase("idle");
      return;
    }
    openInBrowser(session.auth_url);
    setPhase("checking");
    stopPolling();
    const run = pollRun.current;
    // One question at a time: the next is asked 2 s after the last was,
    // once its answer is in, so a slow service never gets a pile of them.
    const ask = async () => {
      timer.current = null;
      if (run !== pollRun.current) return;
      const askedAt = Date.now();
      const status = await authStore.getState().checkAppAuth();
      if (run !== pollRun.current || status === STALE_SESSION) return;
      if (status === "confirmed") {
        stopPolling();
      } else if (status === "expired") {
        stopPolling();
        setPhase("idle");
        setLocalError("auth.sessionExpired");
      } else {
        timer.current = setTimeout(() => void ask(), Math.max(0, LOGIN_POLL_MS - (Date.now() - askedAt)));
      }
    };
    timer.current = setTimeout(() => void ask(), LOGIN_POLL_MS);
  };

  const shownError = localError ? t(localError) : storeError;

  return (
    <Dialog open={open} onOpenChange={(_, data) => (data.open ? onOpenChange(true) : close())}>
      <DialogSurface data-testid="login-dialog">
        <ContentDrawnMark name="sign-in" />
        <DialogBody>
          <DialogTitle>{t("auth.login")}</DialogTitle>
          <DialogContent className={styles.content}>
            {shownError && (
              <Text className={styles.error} data-testid="login-error">
                {shownError}
              </Text>
            )}
            {phase === "idle" ? (
              <>
                <Text className={styles.hint}>{t("auth.browserAuthDescription")}</Text>
                <Button
                  appearance="primary"
                  size="large"
                  disabled={isLoading}
                  icon={isLoading ? <Spinner size="tiny" /> : undefined}
                  onClick={() => void start()}
                  data-testid="login-start"
                >
                  {t("auth.loginViaBrowser")}
                </Button>
              </>
            ) : (
              <>
                <Spinner size="large" />
                <Text data-testid="login-waiting">{t("auth.waitingBrowser")}</Text>
                {appAuthUrl && (
                  <Link onClick={() => openInBrowser(appAuthUrl)} data-testid="login-open-again">
                    {t("auth.openBrowserAgain")}
                  </Link>
                )}
                {appAuthUrl && openFailed && <OpenAddressFallback url={appAuthUrl} testId="login-address" />}
              </>
            )}
          </DialogContent>
          <DialogActions>
            <Button
              appearance="secondary"
              disabled={isLoading && phase !== "checking"}
              onClick={close}
              data-testid="login-cancel"
            >
              {t("servers.cancel")}
            </Button>
          </DialogActions>
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}
