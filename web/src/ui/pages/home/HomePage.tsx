// The first screen: one button to connect, the target beneath it, and the
// traffic while connected; a way in for a user with nothing to connect to.
import { Button, Link, makeStyles, mergeClasses, Text, tokens } from "@fluentui/react-components";
import { Key24Regular, ShieldLock48Regular, Warning20Regular } from "@fluentui/react-icons";
import { Suspense, useEffect, useState } from "react";
import { useStore } from "zustand";
import { authStore } from "../../../account/authStore";
import { connectionStore, NEED_ADMIN } from "../../../engine/connection/connectionStore";
import { serversStore } from "../../../engine/stores/serversStore";
import { ImportMenu } from "../../components/imports/ImportMenu";
import { useImports } from "../../components/imports/useImports";
import type { SubscriptionDraft } from "../../dialogs/addSubscription/AddSubscriptionDialog";
import { useTranslation } from "../../i18n";
import { useContentDrawn } from "../../app/contentDrawn";
import { lazyDialog, lazyPart } from "../../app/lazyPart";
import { useNavigate } from "../../app/router";
import { OpenAddressFallback } from "../../components/openAddress/OpenAddressFallback";
import { settingsStore } from "../../../engine/stores/settingsStore";
import { ConnectButton } from "./ConnectButton";
import { chooseTarget, openExtendPage, pressConnect } from "./homeActions";
import { TargetPicker } from "./TargetPicker";

// The first screen ships without the sign-in dialog: it loads when "Get Key" is first pressed.
const BrowserLoginDialog = lazyDialog(() =>
  import("../../dialogs/login/BrowserLoginDialog").then((m) => m.BrowserLoginDialog),
);

// Nor the dialogs of the first screen: each is fetched once the first screen is idle, or when it is first opened.
const AddSubscriptionDialog = lazyDialog(() =>
  import("../../dialogs/addSubscription/AddSubscriptionDialog").then((m) => m.AddSubscriptionDialog),
);
const AdminRestartDialog = lazyDialog(() =>
  import("../../dialogs/adminRestart/AdminRestartDialog").then((m) => m.AdminRestartDialog),
);
// The traffic shows once connected: its cards come after the first screen too.
const TrafficCards = lazyPart(() => import("./TrafficCards").then((m) => m.TrafficCards)).Component;
const ImportLinksDialog = lazyDialog(() =>
  import("../../dialogs/importLinks/ImportLinksDialog").then((m) => m.ImportLinksDialog),
);

const useStyles = makeStyles({
  root: {
    display: "flex",
    flexDirection: "column",
    alignItems: "center",
    gap: "20px",
    paddingTop: "24px",
    minHeight: "100%",
  },
  area: { display: "flex", flexDirection: "column", alignItems: "center", gap: "20px" },
  prompt: { display: "flex", flexDirection: "column", alignItems: "center", gap: "12px", textAlign: "center" },
  promptIcon: { fontSize: "48px", color: tokens.colorBrandForeground1 },
  promptButtons: { display: "flex", gap: "8px" },
  banner: {
    display: "flex",
    alignItems: "center",
    gap: "8px",
    padding: "8px 14px",
    borderRadius: tokens.borderRadiusMedium,
    backgroundColor: tokens.colorPaletteYellowBackground1,
    color: tokens.colorPaletteDarkOrangeForeground1,
  },
  busyLink: { opacity: 0.6, pointerEvents: "none" },
  error: { color: tokens.colorPaletteRedForeground1, maxWidth: "560px", textAlign: "center", wordBreak: "break-word" },
});

export function HomePage() {
  const styles = useStyles();
  const { t } = useTranslation();
  useContentDrawn("home");
  const status = useStore(connectionStore, (s) => s.status);
  const error = useStore(connectionStore, (s) => s.error);
  const killSwitchLiftError = useStore(connectionStore, (s) => s.killSwitchLiftError);
  const networkOffline = useStore(connectionStore, (s) => s.networkOffline);
  const blockedAfterGiveUp = useStore(connectionStore, (s) => s.blockedAfterGiveUp);
  const killSwitchOn = useStore(settingsStore, (s) => s.killSwitch);
  const signedIn = useStore(authStore, (s) => Boolean(s.token));
  const navigate = useNavigate();
  const [retryingLift, setRetryingLift] = useState(false);
  const retryLift = async () => {
    setRetryingLift(true);
    try {
      await connectionStore.getState().retryKillSwitchLift();
    } finally {
      setRetryingLift(false);
    }
  };
  const hasActive = useStore(serversStore, (s) => s.getActiveTarget() !== null);
  const anything = useStore(
    serversStore,
    (s) => s.servers.length > 0 || s.groups.length > 0 || s.rawProfiles.length > 0,
  );
  const expired = useStore(
    authStore,
    (s) => Boolean(s.user) && s.subscription !== null && s.subscription.is_active === false,
  );

  const [loginOpen, setLoginOpen] = useState(false);
  // Once loaded the dialog stays mounted, so that it can close (and end its session) on its own terms.
  const [loginWanted, setLoginWanted] = useState(false);
  const [linksOpen, setLinksOpen] = useState(false);
  const [subscriptionOpen, setSubscriptionOpen] = useState(false);
  const [draft, setDraft] = useState<SubscriptionDraft>({ address: "", name: "" });
  const [subscriptionBusy, setSubscriptionBusy] = useState(false);
  const [adminOpen, setAdminOpen] = useState(false);
  const [extending, setExtending] = useState(false);
  // The extension page's address when no browser would open it.
  const [extendUrl, setExtendUrl] = useState<string | null>(null);

  const imports = useImports({
    reportMissingQr: false,
    onSubscriptionAddress: (address) => {
      setDraft((d) => ({ ...d, address }));
      setSubscriptionOpen(true);
    },
  });

  // A connect from anywhere (the tray too) that finds tunnel mode without the rights.
  useEffect(() => {
    if (error === NEED_ADMIN) setAdminOpen(true);
  }, [error]);

  const busy = status === "connecting" || status === "disconnecting";
  // A running connection can always be ended from here, even when its target
  // is gone from the lists (a subscription refreshed away while connected).
  const canPress = status === "connected" || status === "connecting" || (status !== "disconnecting" && hasActive);

  const press = async () => {
    await pressConnect();
    // The same refusal twice leaves the error unchanged: the press itself reopens the offer.
    if (connectionStore.getState().error === NEED_ADMIN) setAdminOpen(true);
  };

  const extend = async () => {
    if (extending) return;
    setExtending(true);
    try {
      setExtendUrl(await openExtendPage());
    } finally {
      setExtending(false);
    }
  };

  return (
    <div className={styles.root} data-testid="page-home">
      <div className={styles.area} data-onboarding="connection-area">
        <ConnectButton status={status} disabled={!canPress} onPress={() => void press()} />
        {anything ? (
          <TargetPicker disabled={busy} onChoose={(id) => void chooseTarget(id)} />
        ) : (
          <div className={styles.prompt} data-testid="home-prompt">
            <ShieldLock48Regular className={styles.promptIcon} />
            <Text size={400}>{t("home.getSubscriptionHint")}</Text>
            <div className={styles.promptButtons}>
              <Button
                appearance="primary"
                icon={<Key24Regular />}
                onClick={() => {
                  // Signed in already: what is missing is a subscription, which Profile offers (trial, plans).
                  if (signedIn) {
                    navigate("/profile");
                    return;
                  }
                  setLoginWanted(true);
                  setLoginOpen(true);
                }}
                data-testid="home-get-key"
              >
                {t("home.getKey")}
              </Button>
              <ImportMenu
                trigger={<Button data-testid="home-have-key">{t("home.haveKey")}</Button>}
                actions={{
                  onLinks: () => setLinksOpen(true),
                  onFile: imports.openFile,
                  onQr: imports.openQr,
                  onClipboard: () => void imports.pasteFromClipboard(),
                  onSubscription: () => setSubscriptionOpen(true),
                }}
              />
            </div>
          </div>
        )}
      </div>

      {expired && (
        <div className={styles.banner} data-testid="home-expired">
          <Warning20Regular />
          <Text>{t("home.subscriptionExpired")}</Text>
          <Link
            className={mergeClasses(extending && styles.busyLink)}
            onClick={() => void extend()}
            data-testid="home-extend"
          >
            {t("home.extendSubscription")}
          </Link>
        </div>
      )}
      {expired && extendUrl && <OpenAddressFallback url={extendUrl} testId="home-extend-address" />}

      {status === "connected" && networkOffline && (
        <div className={styles.banner} data-testid="home-offline">
          <Warning20Regular />
          <Text>{t("home.networkOffline")}</Text>
        </div>
      )}

      {error !== null && error !== NEED_ADMIN && (
        <Text className={styles.error} data-testid="home-error">
          {error}
        </Text>
      )}

      {status === "error" && blockedAfterGiveUp && killSwitchOn && killSwitchLiftError === null && (
        <Text className={styles.error} data-testid="home-killswitch-holding">
          {t("home.killSwitchHolding")}
        </Text>
      )}

      {killSwitchLiftError !== null && (
        <div className={styles.error} data-testid="home-killswitch-stuck">
          <Text>{t("home.killSwitchStillBlocking")}</Text>{" "}
          <Link
            className={mergeClasses(retryingLift && styles.busyLink)}
            disabled={retryingLift}
            onClick={() => void retryLift()}
            data-testid="home-killswitch-retry"
          >
            {t("home.killSwitchRetry")}
          </Link>
        </div>
      )}

      {status === "connected" && <TrafficCards />}

      {loginWanted && (
        <Suspense fallback={null}>
          <BrowserLoginDialog open={loginOpen} onOpenChange={setLoginOpen} />
        </Suspense>
      )}
      <ImportLinksDialog open={linksOpen} onOpenChange={setLinksOpen} />
      <AddSubscriptionDialog
        open={subscriptionOpen}
        onOpenChange={setSubscriptionOpen}
        draft={draft}
        onDraftChange={setDraft}
        clearOnClose
        busy={subscriptionBusy}
        onBusyChange={setSubscriptionBusy}
      />
      <AdminRestartDialog open={adminOpen} onOpenChange={setAdminOpen} />
    </div>
  );
}
