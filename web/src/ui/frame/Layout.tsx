// The window's frame: the title bar over the navigation and the page.
import { Badge, Button, Link, makeStyles, tokens } from "@fluentui/react-components";
import {
  bundleIcon,
  Chat24Regular,
  DocumentBulletList24Filled,
  DocumentBulletList24Regular,
  Home24Filled,
  Home24Regular,
  Person24Filled,
  PersonFeedback24Regular,
  Person24Regular,
  Router24Filled,
  Router24Regular,
  Server24Filled,
  Server24Regular,
  Settings24Filled,
  Settings24Regular,
} from "@fluentui/react-icons";
import { Suspense, useEffect, useState, type ReactNode } from "react";
import { useLocation, useNavigate } from "../app/router";
import { useStore } from "zustand";
import { authStore } from "../../account/authStore";
import { useTranslation } from "../i18n";
import { firstScreenDrawn } from "../app/firstScreen";
import { lazyDialog, lazySurface, type SurfaceProps } from "../app/lazyPart";
import { NavList } from "./NavList";
import { TitleBar } from "./TitleBar";
import { useUnreadCount } from "./unread";
import { StorageWarning } from "../components/storageWarning/StorageWarning";

// Not part of the first screen: fetched when the user first asks to sign in.
const BrowserLoginDialog = lazyDialog(() =>
  import("../dialogs/login/BrowserLoginDialog").then((m) => m.BrowserLoginDialog),
);

// Nor the feedback form: only its entry is drawn until its code is there.
const FeedbackDialog = lazySurface<SurfaceProps>(() =>
  import("../dialogs/feedback/FeedbackDialog").then((m) => m.FeedbackDialog),
);

const useStyles = makeStyles({
  root: { display: "flex", flexDirection: "column", height: "100vh", backgroundColor: tokens.colorNeutralBackground1 },
  row: { display: "flex", flex: 1, minHeight: 0, overflow: "hidden" },
  nav: {
    display: "flex",
    flexDirection: "column",
    width: "200px",
    flexShrink: 0,
    padding: "12px",
    backgroundColor: tokens.colorNeutralBackground2,
    borderRight: `1px solid ${tokens.colorNeutralStroke2}`,
  },
  tabs: { flexGrow: 1 },
  bottom: {
    display: "flex",
    flexDirection: "column",
    gap: "8px",
    paddingTop: "8px",
    borderTop: `1px solid ${tokens.colorNeutralStroke2}`,
  },
  support: { justifyContent: "flex-start" },
  feedback: { justifyContent: "flex-start", fontWeight: tokens.fontWeightRegular, width: "100%", whiteSpace: "nowrap" },
  badge: { marginLeft: "6px" },
  login: { fontSize: "13px", padding: "12px", textAlign: "center" },
  content: { flex: 1, minWidth: 0, padding: "20px", overflow: "auto" },
});

interface NavEntry {
  path: string;
  key: string;
  icon: ReturnType<typeof bundleIcon>;
  signedInOnly?: boolean;
}

const ENTRIES: NavEntry[] = [
  { path: "/", key: "nav.home", icon: bundleIcon(Home24Filled, Home24Regular) },
  { path: "/servers", key: "nav.servers", icon: bundleIcon(Server24Filled, Server24Regular) },
  { path: "/routing", key: "nav.routing", icon: bundleIcon(Router24Filled, Router24Regular) },
  { path: "/profile", key: "nav.profile", icon: bundleIcon(Person24Filled, Person24Regular), signedInOnly: true },
  { path: "/logs", key: "nav.logs", icon: bundleIcon(DocumentBulletList24Filled, DocumentBulletList24Regular) },
  { path: "/settings", key: "nav.settings", icon: bundleIcon(Settings24Filled, Settings24Regular) },
];

/** The tour finds the entries by this mark. */
const anchorOf = (path: string) => (path === "/" ? "nav-home" : `nav-${path.slice(1)}`);

export function Layout({ children }: { children: ReactNode }) {
  const styles = useStyles();
  const { t } = useTranslation();
  const location = useLocation();
  const navigate = useNavigate();
  const signedIn = useStore(authStore, (s) => Boolean(s.token));
  const unread = useUnreadCount();
  const [loginOpen, setLoginOpen] = useState(false);
  const [loginWanted, setLoginWanted] = useState(false);

  // The frame and the first page are on screen from the next frame on; the
  // start-up figures and their test read this mark.
  useEffect(() => {
    const id = requestAnimationFrame(() => {
      performance.mark("first-screen");
      document.documentElement.dataset.firstScreen = "";
      firstScreenDrawn();
    });
    return () => cancelAnimationFrame(id);
  }, []);

  const entries = ENTRIES.filter((e) => signedIn || !e.signedInOnly);
  const selected = entries.some((e) => e.path === location.pathname) ? location.pathname : null;

  return (
    <div className={styles.root}>
      <TitleBar />
      <div className={styles.row}>
        <nav className={styles.nav} data-testid="nav">
          <div className={styles.tabs}>
            <NavList
              items={entries.map((e) => ({
                value: e.path,
                label: t(e.key),
                icon: e.icon,
                anchor: anchorOf(e.path),
                testId: `nav-${anchorOf(e.path).slice(4)}`,
              }))}
              selected={selected}
              onSelect={navigate}
            />
          </div>
          <div className={styles.bottom}>
            {signedIn ? (
              <Button
                appearance="subtle"
                icon={<Chat24Regular />}
                className={styles.support}
                data-testid="nav-support"
                onClick={() => navigate("/chat")}
              >
                {t("nav.chat")}
                {unread > 0 && (
                  <Badge size="small" color="danger" className={styles.badge} data-testid="support-unread">
                    {unread}
                  </Badge>
                )}
              </Button>
            ) : (
              <>
                <FeedbackDialog
                  trigger={
                    <Button
                      appearance="subtle"
                      className={styles.feedback}
                      icon={<PersonFeedback24Regular />}
                      data-testid="feedback-trigger"
                    >
                      {t("feedback.title")}
                    </Button>
                  }
                />
                <Link
                  className={styles.login}
                  data-testid="nav-login"
                  onClick={() => {
                    setLoginWanted(true);
                    setLoginOpen(true);
                  }}
                >
                  {t("nav.loginAndGetKey")}
                </Link>
              </>
            )}
          </div>
        </nav>
        <main className={styles.content} data-testid="content">
          <StorageWarning />
          {children}
        </main>
      </div>
      {loginWanted && (
        <Suspense fallback={null}>
          <BrowserLoginDialog open={loginOpen} onOpenChange={setLoginOpen} />
        </Suspense>
      )}
    </div>
  );
}
