// The title bar's bell: the stored notifications, unread ones counted.
// Closing the list marks everything read: the user has seen it.
import {
  Button,
  makeStyles,
  mergeClasses,
  Popover,
  PopoverSurface,
  PopoverTrigger,
  tokens,
} from "@fluentui/react-components";
import { Alert24Regular } from "@fluentui/react-icons";
import { useStore } from "zustand";
import { notificationsStore, type NotificationItem } from "../../../account/notifications";
import { shell } from "../../../bridge/plugins";
import { useTranslation } from "../../i18n";
import { ContentDrawnMark } from "../../app/contentDrawn";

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
  surface: { width: "320px", maxHeight: "400px", overflowY: "auto", padding: "8px" },
  header: { display: "flex", alignItems: "center", justifyContent: "space-between", padding: "4px 8px 8px" },
  title: { fontWeight: tokens.fontWeightSemibold },
  empty: { textAlign: "center", color: tokens.colorNeutralForeground3, padding: "16px 0" },
  row: {
    display: "flex",
    flexDirection: "column",
    gap: "2px",
    padding: "8px",
    paddingLeft: "11px",
    borderRadius: tokens.borderRadiusMedium,
    cursor: "pointer",
    ":hover": { backgroundColor: tokens.colorNeutralBackground1Hover },
  },
  unread: { borderLeft: `3px solid ${tokens.colorBrandStroke1}`, paddingLeft: "8px" },
  rowTitle: { fontWeight: tokens.fontWeightSemibold, fontSize: tokens.fontSizeBase200 },
  rowBody: { fontSize: tokens.fontSizeBase200 },
  rowTime: { fontSize: tokens.fontSizeBase100, color: tokens.colorNeutralForeground3 },
});

/** The badge's text: nothing at zero, "9+" above nine. */
export function badgeText(unread: number): string | null {
  if (unread <= 0) return null;
  return unread > 9 ? "9+" : String(unread);
}

export function isWebLink(url: string | undefined): url is string {
  return !!url && /^https?:\/\//i.test(url);
}

export function NotificationBell() {
  const styles = useStyles();
  const { t } = useTranslation();
  const items = useStore(notificationsStore, (s) => s.items);
  const badge = badgeText(items.filter((i) => !i.read).length);

  const openItem = (item: NotificationItem) => {
    notificationsStore.getState().markRead(item.id);
    if (isWebLink(item.url)) shell.open(item.url).catch(() => undefined);
  };

  return (
    <Popover
      positioning="below-end"
      onOpenChange={(_, data) => {
        if (!data.open) notificationsStore.getState().markAllRead();
      }}
    >
      <PopoverTrigger disableButtonEnhancement>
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
      </PopoverTrigger>
      <PopoverSurface className={styles.surface} data-testid="notification-list">
        <ContentDrawnMark name="bell" />
        <div className={styles.header}>
          <span className={styles.title}>{t("notifications.title")}</span>
          {items.length > 0 && (
            <Button
              size="small"
              appearance="subtle"
              onClick={() => notificationsStore.getState().clear()}
              data-testid="notification-clear"
            >
              {t("notifications.clear")}
            </Button>
          )}
        </div>
        {items.length === 0 ? (
          <div className={styles.empty}>{t("notifications.empty")}</div>
        ) : (
          items.map((item) => (
            <div
              key={item.id}
              role="button"
              tabIndex={0}
              className={mergeClasses(styles.row, !item.read && styles.unread)}
              onClick={() => openItem(item)}
              onKeyDown={(e) => {
                if (e.key === "Enter") openItem(item);
              }}
              data-testid="notification-item"
              data-read={item.read ? "true" : "false"}
            >
              <span className={styles.rowTitle}>{item.title}</span>
              {item.body && <span className={styles.rowBody}>{item.body}</span>}
              <span className={styles.rowTime}>{new Date(item.createdAt).toLocaleString()}</span>
            </div>
          ))
        )}
      </PopoverSurface>
    </Popover>
  );
}
