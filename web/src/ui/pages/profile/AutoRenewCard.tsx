// Automatic renewal and the saved payment card. The status is read again on
// mount, on each refresh of the page and whenever the window gets the focus
// back (the user may have paid in the browser meanwhile).
import { Button, Card, Divider, makeStyles, Spinner, Switch, Text, tokens } from "@fluentui/react-components";
import { useCallback, useEffect, useState } from "react";
import { apiClient } from "../../../account/apiClient";
import { useTranslation } from "../../i18n";
import { failureText } from "../../dialogs/plans/PlansDialog";
import { formatDateTime, maskedCard, planName } from "./format";

export interface AutoRenewStatus {
  has_payment_method?: boolean;
  payment_method_last4?: string | null;
  auto_renew?: boolean;
  auto_renew_months?: number | null;
  auto_renew_plan?: string | null;
  next_renewal?: string | null;
  last_attempt?: string | null;
}

const useStyles = makeStyles({
  card: { display: "flex", flexDirection: "column", gap: "8px", padding: "16px" },
  row: { display: "flex", alignItems: "center", justifyContent: "space-between", gap: "12px", minHeight: "32px" },
  error: { color: tokens.colorPaletteRedForeground1 },
  hint: { color: tokens.colorNeutralForeground3 },
});

export function AutoRenewCard({ onChanged, refreshKey }: { onChanged?: () => unknown; refreshKey: number }) {
  const styles = useStyles();
  const { t, resolvedLanguage } = useTranslation();
  const [status, setStatus] = useState<AutoRenewStatus | null>(null);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setStatus((await apiClient.getAutoRenewStatus()) as AutoRenewStatus);
      setError(null);
    } catch (e) {
      setError(failureText(e));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load, refreshKey]);

  useEffect(() => {
    const onFocus = () => void load();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [load]);

  const act = async (action: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
      await load();
      await onChanged?.();
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  const hasCard = Boolean(status?.has_payment_method);
  return (
    <Card className={styles.card} data-testid="auto-renew-card">
      <Text size={400} weight="semibold">
        {t("autoRenew.title")}
      </Text>
      {error && (
        <Text className={styles.error} data-testid="auto-renew-error">
          {error}
        </Text>
      )}
      {loading && <Spinner size="tiny" />}
      {status && (
        <>
          <div className={styles.row}>
            <Text>{t("autoRenew.card")}</Text>
            <span style={{ display: "flex", alignItems: "center", gap: "8px" }}>
              <Text data-testid="auto-renew-card-text">
                {hasCard ? maskedCard(status.payment_method_last4) : t("autoRenew.noCard")}
              </Text>
              {hasCard && (
                <Button
                  appearance="subtle"
                  size="small"
                  data-testid="auto-renew-unlink"
                  disabled={busy}
                  icon={busy ? <Spinner size="tiny" /> : undefined}
                  onClick={() => void act(() => apiClient.unlinkCard())}
                >
                  {t("autoRenew.unlink")}
                </Button>
              )}
            </span>
          </div>
          <Divider />
          <div className={styles.row}>
            <Text>{t("autoRenew.enabled")}</Text>
            <Switch
              data-testid="auto-renew-switch"
              checked={Boolean(status.auto_renew)}
              disabled={busy || !hasCard}
              onChange={(_, data) =>
                void act(() => apiClient.setAutoRenew(data.checked, status.auto_renew_months || undefined))
              }
            />
          </div>
          {status.auto_renew && (
            <>
              <div className={styles.row}>
                <Text>{t("autoRenew.plan")}</Text>
                <Text data-testid="auto-renew-plan">
                  {`${status.auto_renew_plan ? planName(status.auto_renew_plan, t) : "-"} · ${t("autoRenew.months", { count: status.auto_renew_months ?? 0 })}`}
                </Text>
              </div>
              <div className={styles.row}>
                <Text>{t("autoRenew.next")}</Text>
                <Text>{formatDateTime(status.next_renewal, resolvedLanguage)}</Text>
              </div>
            </>
          )}
          {status.last_attempt && (
            <div className={styles.row}>
              <Text>{t("autoRenew.lastAttempt")}</Text>
              <Text>{formatDateTime(status.last_attempt, resolvedLanguage)}</Text>
            </div>
          )}
          {!hasCard && (
            <Text size={200} className={styles.hint}>
              {t("autoRenew.noCardHint")}
            </Text>
          )}
        </>
      )}
    </Card>
  );
}
