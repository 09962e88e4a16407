// The guided tour over the window at first start: each step shows its page,
// darkens everything but the page's main area and its navigation entry, and
// explains them in a card.
import { Button, makeStyles, mergeClasses, Text, tokens } from "@fluentui/react-components";
import {
  Checkmark20Regular,
  ChevronLeft20Regular,
  ChevronRight20Regular,
  Lightbulb16Regular,
} from "@fluentui/react-icons";
import { useEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "../app/router";
import { useStore } from "zustand";
import { settingsStore } from "../../engine/stores/settingsStore";
import { useTranslation } from "../i18n";
import { measure, ONBOARDING_STEPS, type Rect } from "./steps";

export const MEASURE_DELAY_MS = 150;
export const ANCHOR_POLL_MS = 100;
export const ANCHOR_WAIT_MS = 10_000;
const AREA_PAD = 8;
const NAV_PAD = 4;
const MOVE = "all 0.3s ease";

const useStyles = makeStyles({
  backdrop: { position: "fixed", inset: 0, zIndex: 9997, backgroundColor: "rgba(0, 0, 0, 0.75)" },
  area: {
    position: "fixed",
    zIndex: 9998,
    borderRadius: "8px",
    border: `3px solid ${tokens.colorBrandBackground}`,
    boxShadow: `0 0 30px ${tokens.colorBrandBackground}, 0 0 0 9999px rgba(0, 0, 0, 0.75)`,
    pointerEvents: "none",
    transition: MOVE,
    boxSizing: "border-box",
  },
  nav: {
    position: "fixed",
    zIndex: 9999,
    borderRadius: "6px",
    border: `2px solid ${tokens.colorBrandBackground}`,
    boxShadow: `0 0 15px ${tokens.colorBrandBackground}, inset 0 0 20px rgba(0, 120, 212, 0.3)`,
    backgroundColor: "rgba(0, 120, 212, 0.1)",
    pointerEvents: "none",
    transition: MOVE,
    boxSizing: "border-box",
  },
  card: {
    position: "fixed",
    zIndex: 10000,
    width: "360px",
    maxWidth: "calc(100vw - 32px)",
    boxSizing: "border-box",
    backgroundColor: tokens.colorNeutralBackground1,
    borderRadius: "12px",
    boxShadow: tokens.shadow28,
    padding: "20px",
    display: "flex",
    flexDirection: "column",
    gap: "14px",
    transition: MOVE,
  },
  center: { top: "50%", left: "50%", transform: "translate(-50%, -50%)" },
  right: { top: "50%", right: "24px", transform: "translateY(-50%)" },
  header: { display: "flex", alignItems: "center", gap: "6px" },
  dot: {
    width: "10px",
    height: "10px",
    borderRadius: "50%",
    backgroundColor: tokens.colorNeutralStroke2,
    transition: MOVE,
  },
  dotDone: { backgroundColor: tokens.colorPaletteGreenBackground3 },
  dotCurrent: {
    width: "12px",
    height: "12px",
    backgroundColor: tokens.colorBrandBackground,
    boxShadow: `0 0 10px ${tokens.colorBrandBackground}`,
  },
  counter: { fontSize: "12px", color: tokens.colorNeutralForeground3, marginLeft: "4px" },
  skip: { marginLeft: "auto", color: tokens.colorNeutralForeground3 },
  titleRow: { display: "flex", alignItems: "center", gap: "12px" },
  icon: {
    width: "48px",
    height: "48px",
    borderRadius: "12px",
    backgroundColor: tokens.colorNeutralBackground3,
    display: "flex",
    alignItems: "center",
    justifyContent: "center",
    flexShrink: 0,
  },
  title: { fontSize: "18px", fontWeight: 600 },
  description: { fontSize: "13px", color: tokens.colorNeutralForeground2, lineHeight: 1.5 },
  tip: {
    display: "flex",
    alignItems: "flex-start",
    gap: "8px",
    padding: "10px",
    backgroundColor: tokens.colorNeutralBackground3,
    borderRadius: "8px",
    fontSize: "12px",
    color: tokens.colorNeutralForeground2,
  },
  tipIcon: { color: tokens.colorPaletteYellowForeground2, flexShrink: 0, marginTop: "1px" },
  actions: { display: "flex", justifyContent: "space-between", alignItems: "center" },
});

export function Onboarding() {
  const styles = useStyles();
  const { t } = useTranslation();
  const hydrated = useStore(settingsStore, (s) => s._hasHydrated);
  const completed = useStore(settingsStore, (s) => s.onboardingCompleted);
  const updateSettings = useStore(settingsStore, (s) => s.updateSettings);
  const location = useLocation();
  const navigate = useNavigate();
  const [index, setIndex] = useState(0);
  const [area, setArea] = useState<Rect | null>(null);
  const [nav, setNav] = useState<Rect | null>(null);
  const due = hydrated && !completed;
  const step = ONBOARDING_STEPS[index];
  const last = index === ONBOARDING_STEPS.length - 1;

  // A tour asked for again (Show Onboarding, a reset of the settings) starts from its first step.
  const wasDue = useRef(due);
  useEffect(() => {
    if (due && !wasDue.current) setIndex(0);
    wasDue.current = due;
  }, [due]);

  // The user stays on the step's page: a navigation away is undone at once.
  useEffect(() => {
    if (due && location.pathname !== step.route) navigate(step.route);
  }, [due, step, location.pathname, navigate]);

  useEffect(() => {
    if (!due) return;
    // Whether everything the step names was found.
    const remeasure = () => {
      const found = measure(step.highlight, AREA_PAD);
      const entry = measure(step.nav, NAV_PAD);
      setArea(found);
      setNav(entry);
      return (!step.highlight || found !== null) && (!step.nav || entry !== null);
    };
    // The page of the step needs a moment to render, and on its first visit
    // its code is still loading: look again until its marked area is there,
    // for a bounded time (a page without the marker keeps the plain backdrop).
    let waited = 0;
    let timer: ReturnType<typeof setTimeout>;
    const attempt = () => {
      if (remeasure() || waited >= ANCHOR_WAIT_MS) return;
      waited += ANCHOR_POLL_MS;
      timer = setTimeout(attempt, ANCHOR_POLL_MS);
    };
    timer = setTimeout(attempt, MEASURE_DELAY_MS);
    const resized = () => void remeasure();
    window.addEventListener("resize", resized);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("resize", resized);
    };
  }, [due, step]);

  if (!due) return null;

  const finish = () => {
    updateSettings({ onboardingCompleted: true });
    navigate("/");
  };
  const next = () => (last ? finish() : setIndex(index + 1));
  const back = () => index > 0 && setIndex(index - 1);
  const Icon = step.icon;
  const group = `onboarding.${step.id}`;

  return (
    <div data-testid="onboarding" data-step={step.id}>
      {area ? (
        <div className={styles.area} style={{ ...area }} data-testid="onboarding-area" />
      ) : (
        <div className={styles.backdrop} data-testid="onboarding-backdrop" />
      )}
      {nav && <div className={styles.nav} style={{ ...nav }} data-testid="onboarding-nav" />}
      <div
        className={mergeClasses(styles.card, step.position === "center" ? styles.center : styles.right)}
        role="dialog"
        aria-label={t(`${group}.title`)}
        data-testid="onboarding-card"
      >
        <div className={styles.header}>
          {ONBOARDING_STEPS.map((s, i) => (
            <span
              key={s.id}
              className={mergeClasses(styles.dot, i < index && styles.dotDone, i === index && styles.dotCurrent)}
            />
          ))}
          <Text className={styles.counter} data-testid="onboarding-counter">
            {index + 1} / {ONBOARDING_STEPS.length}
          </Text>
          <Button
            appearance="subtle"
            size="small"
            className={styles.skip}
            onClick={finish}
            data-testid="onboarding-skip"
          >
            {t("onboarding.skip")}
          </Button>
        </div>
        <div className={styles.titleRow}>
          <div className={styles.icon} style={{ color: step.iconColor }}>
            <Icon />
          </div>
          <Text className={styles.title}>{t(`${group}.title`)}</Text>
        </div>
        <Text className={styles.description}>{t(`${group}.description`)}</Text>
        {step.tips.map((tip) => (
          <div key={tip} className={styles.tip}>
            <Lightbulb16Regular className={styles.tipIcon} />
            <span>{t(`${group}.${tip}`)}</span>
          </div>
        ))}
        <div className={styles.actions}>
          <Button
            appearance="outline"
            icon={<ChevronLeft20Regular />}
            disabled={index === 0}
            onClick={back}
            data-testid="onboarding-back"
          >
            {t("onboarding.back")}
          </Button>
          <Button
            appearance="primary"
            icon={last ? <Checkmark20Regular /> : <ChevronRight20Regular />}
            iconPosition="after"
            onClick={next}
            data-testid="onboarding-next"
          >
            {last ? t("onboarding.start") : t("onboarding.next")}
          </Button>
        </div>
      </div>
    </div>
  );
}
