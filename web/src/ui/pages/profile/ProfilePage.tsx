// The signed-in account: who, which plan and until when; refresh, trial,
// buying or extending, the referral code, sign-out, and automatic renewal.
import {
  Badge,
  Button,
  Card,
  makeStyles,
  MessageBar,
  MessageBarBody,
  Spinner,
  Text,
  tokens,
  Tooltip,
} from "@fluentui/react-components";
import {
  ArrowClockwise20Regular,
  Checkmark16Regular,
  Copy16Regular,
  Person48Regular,
  SignOut20Regular,
} from "@fluentui/react-icons";
import { useEffect, useRef, useState } from "react";
import { apiClient } from "../../../account/apiClient";
import { authStore } from "../../../account/authStore";
import { onWindowShown } from "../../../account/windowShown";
import { serversStore } from "../../../engine/stores/serversStore";
import { useTranslation } from "../../i18n";
import { useContentDrawn } from "../../app/contentDrawn";
import { BrowserLoginDialog } from "../../dialogs/login/BrowserLoginDialog";
import { failureText, fetchPriceList, PlansDialog } from "../../dialogs/plans/PlansDialog";
import { AutoRenewCard } from "./AutoRenewCard";
import { formatDate, planName } from "./format";

export const MESSAGE_MS = 5000;
export const COPIED_MS = 2000;
// The window's shown and focus events come together; one refresh answers both.
export const SHOWN_REFRESH_SPACING_MS = 3000;

type Message = { kind: "success" | "error"; text: string };

const useStyles = makeStyles({
  root: { display: "flex", flexDirection: "column", gap: "16px", maxWidth: "600px", margin: "0 auto" },
  center: {
    display: "flex",
    flexDirection: "column",
    alignItems: "center",
    justifyContent: "center",
    gap: "16px",
    height: "100%",
    minHeight: "300px",
  },
  card: { display: "flex", flexDirection: "column", gap: "12px", padding: "16px" },
  head: { display: "flex", alignItems: "center", gap: "4px" },
  title: { flex: 1 },
  row: { display: "flex", alignItems: "center", justifyContent: "space-between", gap: "12px", minHeight: "28px" },
  value: { display: "flex", alignItems: "center", gap: "8px" },
  faint: { color: tokens.colorNeutralForeground3 },
  actions: { display: "flex", gap: "8px", flexWrap: "wrap", marginTop: "4px" },
  code: {
    fontFamily: tokens.fontFamilyMonospace,
    fontSize: "16px",
    padding: "6px 12px",
    borderRadius: tokens.borderRadiusMedium,
    backgroundColor: tokens.colorNeutralBackground3,
  },
});

export function ProfilePage() {
  const styles = useStyles();
  const { t, resolvedLanguage } = useTranslation();
  const token = authStore((s) => s.token);
  const user = authStore((s) => s.user);
  const subscription = authStore((s) => s.subscription);
  const isLoading = authStore((s) => s.isLoading);
  const refreshFailure = authStore((s) => s.refreshFailure);
  // Drawn once the account is on screen, not while it loads.
  useContentDrawn("profile", Boolean(token) && !(isLoading && !user));
  const logout = authStore((s) => s.logout);
  const fetchUser = authStore((s) => s.fetchUser);
  const fetchSubscription = authStore((s) => s.fetchSubscription);
  const syncUserSubscription = serversStore((s) => s.syncUserSubscription);

  const [loginOpen, setLoginOpen] = useState(false);
  const [plansOpen, setPlansOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [refreshKey, setRefreshKey] = useState(0);
  const [trialBusy, setTrialBusy] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);
  // A payment page was opened: the user pays in the browser and comes back.
  const [paymentOpened, setPaymentOpened] = useState(false);
  const messageTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const copiedTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  useEffect(() => {
    if (!token) return;
    void fetchUser();
    void fetchSubscription();
    // Asked for now, so that the plans dialog opens with it.
    fetchPriceList().catch(() => undefined);
  }, [token, fetchUser, fetchSubscription]);

  // Back from the payment page: the subscription (and its servers) as the service has it now.
  useEffect(() => {
    if (!token || !paymentOpened) return;
    let last = 0;
    const again = () => {
      if (Date.now() - last < SHOWN_REFRESH_SPACING_MS) return;
      last = Date.now();
      void (async () => {
        await fetchSubscription();
        const current = authStore.getState().subscription;
        if (current?.subscription_url) await syncUserSubscription(current.subscription_url, current.expires_at);
        setRefreshKey((k) => k + 1);
      })().catch((e: unknown) => console.error("Failed to refresh the subscription:", e));
    };
    const stop = onWindowShown(again);
    window.addEventListener("focus", again);
    return () => {
      stop();
      window.removeEventListener("focus", again);
    };
  }, [token, paymentOpened, fetchSubscription, syncUserSubscription]);

  // A message stays 5 s; a newer one starts the wait again.
  useEffect(() => {
    clearTimeout(messageTimer.current);
    if (message) messageTimer.current = setTimeout(() => setMessage(null), MESSAGE_MS);
  }, [message]);

  useEffect(
    () => () => {
      clearTimeout(messageTimer.current);
      clearTimeout(copiedTimer.current);
    },
    [],
  );

  const refresh = async () => {
    setRefreshing(true);
    setMessage(null);
    try {
      await fetchUser();
      await fetchSubscription();
      setRefreshKey((k) => k + 1);
      const current = authStore.getState().subscription;
      if (current?.subscription_url) await syncUserSubscription(current.subscription_url, current.expires_at);
      // The store keeps what it had when the service did not answer: that is no success.
      if (authStore.getState().refreshFailure) throw new Error(authStore.getState().refreshFailure ?? "");
      setMessage({ kind: "success", text: t("profile.refreshed") });
    } catch (e) {
      console.error("Failed to refresh profile:", e);
      setMessage({ kind: "error", text: t("profile.refreshError") });
    } finally {
      setRefreshing(false);
    }
  };

  const activateTrial = async () => {
    setTrialBusy(true);
    setMessage(null);
    try {
      const answer = await apiClient.activateTrial();
      await fetchSubscription();
      if (answer?.key) await syncUserSubscription(answer.key, answer.expires);
      setMessage({ kind: "success", text: t("profile.trialActivated") });
    } catch (e) {
      console.error("Failed to activate trial:", e);
      setMessage({ kind: "error", text: failureText(e) || t("profile.trialError") });
    } finally {
      setTrialBusy(false);
    }
  };

  const copyCode = async () => {
    const code = user?.referral_code;
    if (!code) return;
    try {
      await navigator.clipboard.writeText(code);
    } catch (e) {
      console.error("Failed to copy the referral code:", e);
      return;
    }
    setCopied(true);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  if (!token) {
    return (
      <div className={styles.center} data-testid="page-profile" data-signed-in="false">
        <Person48Regular />
        <Text size={500}>{t("auth.login")}</Text>
        <Button appearance="primary" data-testid="profile-login" onClick={() => setLoginOpen(true)}>
          {t("auth.login")}
        </Button>
        <BrowserLoginDialog open={loginOpen} onOpenChange={setLoginOpen} />
      </div>
    );
  }

  if (isLoading && !user) {
    return (
      <div className={styles.center} data-testid="page-profile">
        <Spinner size="large" />
      </div>
    );
  }

  const active = subscription?.is_active;
  const rawPlan = subscription?.plan || user?.subscription_plan;
  const plan = rawPlan ? planName(rawPlan, t) : "-";
  const referral = user?.referral_code;
  const bonus = user?.referral_bonus_days ?? 0;

  return (
    <div className={styles.root} data-testid="page-profile" data-signed-in="true">
      <Card className={styles.card}>
        <div className={styles.head}>
          <Text size={500} weight="semibold" className={styles.title}>
            {t("profile.title")}
          </Text>
          <Tooltip content={t("profile.refresh")} relationship="label">
            <Button
              appearance="subtle"
              data-testid="profile-refresh"
              disabled={refreshing}
              icon={refreshing ? <Spinner size="tiny" /> : <ArrowClockwise20Regular />}
              onClick={() => void refresh()}
            />
          </Tooltip>
          <Button appearance="subtle" icon={<SignOut20Regular />} data-testid="profile-logout" onClick={logout}>
            {t("auth.logout")}
          </Button>
        </div>

        {refreshFailure && (
          <MessageBar intent="warning" data-testid="profile-not-refreshed">
            <MessageBarBody>{t("profile.notRefreshed")}</MessageBarBody>
          </MessageBar>
        )}

        {message && (
          <MessageBar intent={message.kind} data-testid="profile-message" data-kind={message.kind}>
            <MessageBarBody>{message.text}</MessageBarBody>
          </MessageBar>
        )}

        <div className={styles.row}>
          <Text className={styles.faint}>{t("profile.email")}</Text>
          <Text data-testid="profile-email">{user?.email}</Text>
        </div>
        <div className={styles.row}>
          <Text className={styles.faint}>{t("profile.plan")}</Text>
          <span className={styles.value}>
            <Text data-testid="profile-plan">{plan}</Text>
            <Badge appearance="filled" color={active ? "success" : "danger"} data-testid="profile-status">
              {active ? t("profile.active") : t("profile.inactive")}
            </Badge>
          </span>
        </div>
        {subscription && (
          <div className={styles.row}>
            <Text className={styles.faint}>{t("profile.expires")}</Text>
            <span className={styles.value}>
              <Text data-testid="profile-expires">{formatDate(subscription.expires_at, resolvedLanguage)}</Text>
              {subscription.days_remaining > 0 && (
                <Text className={styles.faint} data-testid="profile-days">
                  ({t("profile.daysRemaining", { days: subscription.days_remaining })})
                </Text>
              )}
            </span>
          </div>
        )}
        <div className={styles.actions}>
          {!active && (
            <Button
              appearance="primary"
              data-testid="profile-trial"
              disabled={trialBusy}
              icon={trialBusy ? <Spinner size="tiny" /> : undefined}
              onClick={() => void activateTrial()}
            >
              {t("profile.activateTrial")}
            </Button>
          )}
          <Button data-testid="profile-buy" onClick={() => setPlansOpen(true)}>
            {active ? t("profile.extendSubscription") : t("profile.buySubscription")}
          </Button>
        </div>
      </Card>

      {active !== undefined && <AutoRenewCard onChanged={fetchSubscription} refreshKey={refreshKey} />}

      {referral && (
        <Card className={styles.card} data-testid="referral-card">
          <Text size={400} weight="semibold">
            {t("profile.referralCode")}
          </Text>
          <div className={styles.value}>
            <span className={styles.code} data-testid="referral-code">
              {referral}
            </span>
            <Button
              appearance="subtle"
              data-testid="referral-copy"
              icon={copied ? <Checkmark16Regular /> : <Copy16Regular />}
              onClick={() => void copyCode()}
            >
              {copied ? t("profile.copied") : t("profile.copyCode")}
            </Button>
          </div>
          {bonus > 0 && (
            <div className={styles.row}>
              <Text className={styles.faint}>{t("profile.referralBonus")}</Text>
              <Text>{`${bonus} days`}</Text>
            </div>
          )}
        </Card>
      )}

      <PlansDialog
        open={plansOpen}
        onOpenChange={setPlansOpen}
        hasActiveSubscription={Boolean(active)}
        onPaymentCreated={() => setPaymentOpened(true)}
      />
    </div>
  );
}
