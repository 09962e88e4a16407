// The title bar's bell: the stored notifications, unread ones counted. The
// list it opens (NotificationList) loads after the first screen.
import { Button, makeStyles, tokens } from "@fluentui/react-components";
import { Alert24Regular } from "@fluentui/react-icons";
import { useStore } from "zustand";
import { notificationsStore } from "../../../account/notifications";
import { lazySurface } from "../../app/lazyPart";
import { useTranslation } from "../../i18n";
import type { SurfaceProps } from "../../app/lazyPart";

const NotificationList = lazySurface<SurfaceProps>(() => import("./NotificationList").then((m) => m.NotificationList));

const useStyles = makeStyles({
  trigger: { position: "relative", height: "28px", minWidth: "28px", padding: 0 },
  badge: {
    position: "absolute",
    top: "0",
    right: "0",
    height: "14px",
    minWidth: "14px",
    padding: "0 3px",
    borderRadius: "7px",
    fontSize: "9px",
    lineHeight: "14px",
    textAlign: "center",
    backgroundColor: tokens.colorPaletteRedBackground3,
    color: tokens.colorNeutralForegroundOnBrand,
    pointerEvents: "none",
  },
});

/** The badge's text: nothing at zero, "9+" above nine. */
export function badgeText(unread: number): string | null {
  if (unread <= 0) return null;
  return unread > 9 ? "9+" : String(unread);
}

export function NotificationBell() {
  const styles = useStyles();
  const { t } = useTranslation();
  const badge = useStore(notificationsStore, (s) => badgeText(s.items.filter((i) => !i.read).length));
  return (
    <NotificationList
      trigger={
        <Button
          appearance="subtle"
          className={styles.trigger}
          icon={<Alert24Regular />}
          aria-label={t("notifications.title")}
          data-testid="notification-bell"
        >
          {badge && (
            <span className={styles.badge} data-testid="notification-badge">
              {badge}
            </span>
          )}
        </Button>
      }
    />
  );
}
