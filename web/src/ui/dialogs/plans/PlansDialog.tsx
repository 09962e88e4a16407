// Buying or extending the subscription: plan, period, promo code, total, and
// the payment page opened in the user's browser.
import {
  Button,
  Card,
  Checkbox,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  Input,
  makeStyles,
  mergeClasses,
  MessageBar,
  MessageBarBody,
  Radio,
  RadioGroup,
  Spinner,
  Text,
  tokens,
  Tooltip,
} from "@fluentui/react-components";
import { CheckmarkCircle16Filled, Dismiss24Regular, Info16Regular } from "@fluentui/react-icons";
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { apiClient } from "../../../account/apiClient";
import { useTranslation } from "../../i18n";
import { useContentDrawn } from "../../app/contentDrawn";
import { OpenAddressFallback, openOrReport } from "../../components/openAddress/OpenAddressFallback";
import {
  formatPrice,
  periodLabelKey,
  periodSaving,
  PERIODS,
  PLAN_IDS,
  planTitle,
  totalOf,
  type PriceList,
  type PromoResult,
} from "./pricing";

/** What a failure says: an error's message, a command's rejection text, or nothing. */
export const failureText = (e: unknown): string =>
  e instanceof Error ? e.message : typeof e === "string" ? e : e === undefined || e === null ? "" : String(e);

const useStyles = makeStyles({
  surface: { maxWidth: "560px" },
  content: { display: "flex", flexDirection: "column", gap: "16px" },
  plans: { display: "grid", gridTemplateColumns: "repeat(auto-fill, minmax(140px, 1fr))", gap: "8px" },
  plan: { cursor: "pointer", border: "2px solid transparent", gap: "2px" },
  planSelected: { border: `2px solid ${tokens.colorBrandStroke1}`, backgroundColor: tokens.colorBrandBackground2 },
  muted: { color: tokens.colorNeutralForeground3 },
  period: { display: "flex", alignItems: "center", gap: "8px" },
  saving: { color: tokens.colorPaletteGreenForeground1, fontWeight: tokens.fontWeightSemibold },
  promo: { display: "flex", gap: "8px" },
  promoOk: { display: "flex", alignItems: "center", gap: "4px", color: tokens.colorPaletteGreenForeground1 },
  promoBad: { color: tokens.colorPaletteRedForeground1 },
  renew: { display: "flex", alignItems: "center", gap: "2px" },
  total: { display: "flex", alignItems: "baseline", justifyContent: "space-between" },
  former: { textDecorationLine: "line-through", color: tokens.colorNeutralForeground3, marginRight: "8px" },
  center: { display: "flex", justifyContent: "center", padding: "24px" },
});

// The price list last loaded in this page. The page that opens the dialog
// asks for it when it is shown, so that the dialog opens with it at once; a
// dialog that finds none asks for it itself.
let lastPriceList: PriceList | null = null;
let pendingPriceList: Promise<PriceList> | null = null;
const priceListeners = new Set<() => void>();

/** Loads the price list (one request at a time); every dialog shows the answer. */
export function fetchPriceList(): Promise<PriceList> {
  pendingPriceList ??= apiClient.getPlans().then(
    (data) => {
      pendingPriceList = null;
      lastPriceList = data as PriceList;
      for (const heard of priceListeners) heard();
      return lastPriceList;
    },
    (e: unknown) => {
      pendingPriceList = null;
      throw e;
    },
  );
  return pendingPriceList;
}

function subscribePriceList(heard: () => void): () => void {
  priceListeners.add(heard);
  return () => priceListeners.delete(heard);
}

/** Tests start from a page that has loaded no price list. */
export function forgetPriceList(): void {
  lastPriceList = null;
  pendingPriceList = null;
}

export function PlansDialog({
  open,
  onOpenChange,
  hasActiveSubscription,
  onPaymentCreated,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  hasActiveSubscription: boolean;
  /** A payment page was made for the user (opened in the browser or shown to copy). */
  onPaymentCreated?: () => void;
}) {
  const styles = useStyles();
  const { t, resolvedLanguage } = useTranslation();
  const plans = useSyncExternalStore(subscribePriceList, () => lastPriceList);
  const [loading, setLoading] = useState(false);
  const [plan, setPlan] = useState("basic");
  const [period, setPeriod] = useState("1");
  const [promoText, setPromoText] = useState("");
  const [validating, setValidating] = useState(false);
  const [promo, setPromo] = useState<PromoResult | null>(null);
  const [paying, setPaying] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The payment page's address when the browser would not open it.
  const [paymentUrl, setPaymentUrl] = useState<string | null>(null);
  const [autoRenew, setAutoRenew] = useState(true);
  const loadStarted = useRef(false);
  const errorBox = useRef<HTMLDivElement>(null);
  // Drawn once the price list is on screen.
  useContentDrawn("plans", open && plans !== null && !loading);

  const addressBox = useRef<HTMLDivElement>(null);
  // The form scrolls in a small window; a payment error under the total must not stay out of sight.
  useEffect(() => {
    if (error) errorBox.current?.scrollIntoView?.({ block: "nearest" });
  }, [error]);
  // Nor the payment page's address when the browser would not open it.
  useEffect(() => {
    if (paymentUrl) addressBox.current?.scrollIntoView?.({ block: "nearest" });
  }, [paymentUrl]);

  useEffect(() => {
    if (!open) {
      setPromoText("");
      setPromo(null);
      setError(null);
      setPaymentUrl(null);
      return;
    }
    // The price list is asked for at the first opening that finds none.
    if (plans || loadStarted.current) return;
    loadStarted.current = true;
    setLoading(true);
    setError(null);
    fetchPriceList()
      .catch((e: unknown) => {
        loadStarted.current = false;
        setError(failureText(e) || t("subscription.loadError"));
      })
      .finally(() => setLoading(false));
  }, [open]);

  const validate = async (code: string, forPlan: string, forPeriod: string) => {
    const trimmed = code.trim();
    if (!trimmed) return;
    setValidating(true);
    try {
      setPromo(await apiClient.validatePromo(trimmed, forPlan, forPeriod));
    } catch (e) {
      setPromo({ valid: false, message: failureText(e) });
    } finally {
      setValidating(false);
    }
  };

  const choose = (nextPlan: string, nextPeriod: string) => {
    setPlan(nextPlan);
    setPeriod(nextPeriod);
    // A code that counted is checked again for what is now chosen.
    if (promo?.valid && promoText.trim()) void validate(promoText, nextPlan, nextPeriod);
  };

  const pay = async () => {
    setPaying(true);
    setError(null);
    setPaymentUrl(null);
    try {
      const url = await apiClient.createPayment(
        plan,
        period,
        promo?.valid ? promoText.trim() : undefined,
        autoRenew && period !== "1d",
      );
      onPaymentCreated?.();
      if (await openOrReport(url, "Failed to open the payment page:")) onOpenChange(false);
      else setPaymentUrl(url);
    } catch (e) {
      setError(failureText(e) || t("subscription.paymentError"));
    } finally {
      setPaying(false);
    }
  };

  const list = plans?.plans;
  const selected = list?.[plan];
  const base = selected?.prices?.[period] ?? 0;
  const { total, former } = totalOf(base, promo);
  const oneDay = period === "1d";

  const form = list && (
    <>
      <div>
        <Text weight="semibold">{t("subscription.choosePlan")}</Text>
        <div className={styles.plans} style={{ marginTop: "8px" }}>
          {PLAN_IDS.filter((id) => list[id]).map((id) => {
            const p = list[id];
            const detail = p.description || (p.devices ? t("subscription.devices", { count: p.devices }) : "");
            return (
              <Card
                key={id}
                className={mergeClasses(styles.plan, plan === id && styles.planSelected)}
                data-testid={`plan-${id}`}
                data-selected={plan === id}
                onClick={() => choose(id, period)}
              >
                <Text weight="semibold">{planTitle(id, p)}</Text>
                {detail && (
                  <Text size={200} className={styles.muted}>
                    {detail}
                  </Text>
                )}
              </Card>
            );
          })}
        </div>
      </div>

      <div>
        <Text weight="semibold">{t("subscription.choosePeriod")}</Text>
        <RadioGroup value={period} onChange={(_, data) => choose(plan, data.value)} data-testid="periods">
          {PERIODS.filter((p) => typeof selected?.prices?.[p] === "number").map((p) => {
            const saving = periodSaving(selected?.prices, p);
            return (
              <Radio
                key={p}
                value={p}
                data-testid={`period-${p}`}
                label={
                  <span className={styles.period}>
                    <span>{t(periodLabelKey(p))}</span>
                    <span>{formatPrice(selected!.prices![p]!, resolvedLanguage)}</span>
                    {saving > 0 && <span className={styles.saving}>{`-${saving}%`}</span>}
                  </span>
                }
              />
            );
          })}
        </RadioGroup>
      </div>

      <div>
        <Text weight="semibold">{t("subscription.promoCode")}</Text>
        <div className={styles.promo} style={{ marginTop: "8px" }}>
          <Input
            style={{ flex: 1 }}
            data-testid="promo-input"
            value={promoText}
            placeholder={t("subscription.promoPlaceholder")}
            onChange={(_, data) => {
              setPromoText(data.value);
              setPromo(null);
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter" && promoText.trim() && !validating) void validate(promoText, plan, period);
            }}
          />
          <Button
            data-testid="promo-apply"
            disabled={!promoText.trim() || validating}
            icon={validating ? <Spinner size="tiny" /> : undefined}
            onClick={() => void validate(promoText, plan, period)}
          >
            {t("subscription.apply")}
          </Button>
        </div>
        {promo && (
          <div style={{ marginTop: "6px" }} data-testid="promo-result" data-valid={promo.valid}>
            {promo.valid ? (
              <Text className={styles.promoOk}>
                <CheckmarkCircle16Filled />
                {promo.discount_percent
                  ? t("subscription.promoApplied", { percent: promo.discount_percent })
                  : t("subscription.promoValid")}
              </Text>
            ) : (
              <Text className={styles.promoBad}>{promo.message || t("subscription.promoInvalid")}</Text>
            )}
          </div>
        )}
      </div>

      <div className={styles.renew}>
        <Checkbox
          data-testid="auto-renew"
          checked={autoRenew && !oneDay}
          disabled={oneDay}
          label={t("subscription.autoRenew")}
          onChange={(_, data) => setAutoRenew(Boolean(data.checked))}
        />
        <Tooltip content={t("subscription.autoRenewHint")} relationship="description">
          <Button
            appearance="transparent"
            size="small"
            icon={<Info16Regular />}
            aria-label={t("subscription.autoRenewHelp")}
          />
        </Tooltip>
      </div>

      <div className={styles.total}>
        <Text weight="semibold">{t("subscription.total")}</Text>
        <span data-testid="total">
          {former !== null && (
            <Text className={styles.former} data-testid="total-former">
              {formatPrice(former, resolvedLanguage)}
            </Text>
          )}
          <Text size={500} weight="bold" data-testid="total-price">
            {formatPrice(total, resolvedLanguage)}
          </Text>
        </span>
      </div>
      {error && (
        <MessageBar intent="error" data-testid="plans-error" ref={errorBox}>
          <MessageBarBody>{error}</MessageBarBody>
        </MessageBar>
      )}
      {paymentUrl && (
        <div ref={addressBox}>
          <OpenAddressFallback url={paymentUrl} testId="plans-address" />
        </div>
      )}
    </>
  );

  return (
    <Dialog open={open} onOpenChange={(_, data) => onOpenChange(data.open)}>
      <DialogSurface className={styles.surface} data-testid="plans-dialog">
        <DialogBody>
          <DialogTitle
            action={
              <Button
                appearance="subtle"
                aria-label={t("subscription.cancel")}
                icon={<Dismiss24Regular />}
                onClick={() => onOpenChange(false)}
              />
            }
          >
            {hasActiveSubscription ? t("subscription.extend") : t("subscription.title")}
          </DialogTitle>
          <DialogContent className={styles.content}>
            {loading ? (
              <div className={styles.center}>
                <Spinner size="large" />
              </div>
            ) : error && !plans ? (
              <MessageBar intent="error" data-testid="plans-error">
                <MessageBarBody>{error}</MessageBarBody>
              </MessageBar>
            ) : (
              form
            )}
          </DialogContent>
          <DialogActions>
            <Button data-testid="plans-cancel" onClick={() => onOpenChange(false)}>
              {t("subscription.cancel")}
            </Button>
            <Button
              appearance="primary"
              data-testid="plans-pay"
              disabled={paying || loading || !plans}
              icon={paying ? <Spinner size="tiny" /> : undefined}
              onClick={() => void pay()}
            >
              {t("subscription.pay")}
            </Button>
          </DialogActions>
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}
